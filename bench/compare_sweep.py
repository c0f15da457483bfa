"""bench/compare inside its private namespace: the images, the interleaved rounds of cases, the
table of medians and the Brantis/ceiling ratios, and the pacing and memory sections."""

import os
import shutil
import statistics
import tempfile
from dataclasses import dataclass

import compare_images
import compare_runs
from compare_images import GIB, MIB

PACING_DELAY = 0.0001
PACING_SIZE = 32 * MIB
MEMORY_SMALL_GIB = 1
FIRST_PORT = 9100
PORTS = 5000


def say(text=""):
    print(text, flush=True)


@dataclass(frozen=True)
class Programs:
    server: str
    client: str
    sender: str
    receiver: str


@dataclass(frozen=True)
class Case:
    tool: str  # "Brantis" or "ceiling-" and the sender's mode
    clients: int
    loss: float

    def label(self):
        return "%-16s N=%-3d loss=%s%%" % (self.tool, self.clients, percent(self.loss))

    @property
    def ceiling(self):
        return self.tool != "Brantis"


def percent(value):
    return "%g" % value


class Ports:
    """A fresh TCP (and group) port for every run: nothing of one run can reach the next."""

    def __init__(self):
        self.next = 0

    def take(self):
        port = FIRST_PORT + self.next % PORTS
        self.next += 1
        return port


def cores():
    return len(os.sched_getaffinity(0))


def gb(size):
    return size / 1e9


def repair_text(repair, size):
    return "%d B (%.2f %%)" % (repair, 100.0 * repair / size)


def delivered_mbps(outcome, size):
    """What reached the slowest receiver, per second of sending: for Brantis the whole image; an
    unpaced ceiling blast may push more than its receivers take in."""
    return size * outcome.delivered / 1e6 / outcome.seconds if outcome.seconds > 0 else 0.0


def whole_mbps(outcome, size):
    """The image over the whole run, as its user waits for it (Brantis only)."""
    return size / 1e6 / outcome.whole if outcome.whole else None


def run_line(outcome, size, ceiling=False):
    """The figures of one run in one line."""
    if outcome.status in ("failed", "hung"):
        return "%s: %s" % (outcome.status.upper(), outcome.why)
    if ceiling:
        text = "sending %7.2f s %7.1f MB/s" % (outcome.seconds, delivered_mbps(outcome, size))
    else:
        text = "run %7.2f s %7.1f MB/s, multicast %7.2f s %7.1f MB/s" % (
            outcome.whole, whole_mbps(outcome, size), outcome.seconds, delivered_mbps(outcome, size))
    text += "  CPU %6.2f s (%5.2f s/GB)" % (outcome.cpu, outcome.cpu / gb(size))
    if not ceiling:
        if outcome.repair is None:
            text += ("  repair unknown (the tap missed datagrams: %d dropped by its socket, %d bytes short of the "
                     "image)" % (outcome.tap_drops, outcome.tap_short))
        else:
            text += "  repair %s, %d of it over TCP" % (repair_text(outcome.repair, size), outcome.tcp)
        text += "; clients asked for %d recasts; %d loss-rule hits" % (outcome.lost, outcome.rule_hits)
    else:
        text += "  received %.2f %% (the slowest receiver %.2f %%)%s; pushed %.1f MB/s" % (
            100.0 * outcome.received, 100.0 * outcome.delivered, "" if outcome.status == "complete" else
            " (incomplete)", size / 1e6 / outcome.seconds if outcome.seconds > 0 else 0.0)
    return text + "  RSS %.1f / %.1f MiB" % (outcome.server_rss / 1024, outcome.client_rss / 1024)


def one(case, programs, image, ports):
    if case.ceiling:
        return compare_runs.ceiling_run(programs, image.size, case.clients, case.tool.split("-")[1], ports.take())
    return compare_runs.brantis_run(programs, image, case.clients, case.loss, ports.take())


def medians(outcomes, ceiling, size):
    """Median figures over the runs that count: complete ones (a ceiling: every one that ended)."""
    counted = [outcome for outcome in outcomes if (outcome.measured if ceiling else outcome.status == "complete")]
    if not counted:
        return None

    def median(figure):
        known = [figure(outcome) for outcome in counted if figure(outcome) is not None]
        return statistics.median(known) if known else None

    return {"whole": median(lambda o: o.whole), "whole_mbps": median(lambda o: whole_mbps(o, size)),
            "seconds": median(lambda o: o.seconds), "mbps": median(lambda o: delivered_mbps(o, size)),
            "cpu": median(lambda o: o.cpu), "repair": median(lambda o: o.repair),
            "server_rss": median(lambda o: o.server_rss), "client_rss": median(lambda o: o.client_rss),
            "received": median(lambda o: o.received)}


TABLE_HEAD = ("%-16s %4s %6s %8s %8s %8s %8s %12s %8s %13s %8s %10s %10s %8s  %s"
              % ("tool", "N", "loss %", "run s", "run MB/s", "phase s", "MB/s", "sender CPU s", "CPU s/GB",
                 "repair bytes", "repair %", "server RSS", "client RSS", "recv %", "runs complete/hung of total"))


def table_row(case, figures, outcomes, size):
    complete = sum(1 for outcome in outcomes if outcome.status == "complete")
    hung = sum(1 for outcome in outcomes if outcome.status == "hung")
    runs = "%d/%d of %d" % (complete, hung, len(outcomes))
    head = "%-16s %4d %6s" % (case.tool, case.clients, percent(case.loss))
    if figures is None:
        return "%s %s  %s" % (head, "%-122s" % "no run to count", runs)
    if figures["whole"] is None:
        whole = "%8s %8s" % ("-", "-")
    else:
        whole = "%8.2f %8.1f" % (figures["whole"], figures["whole_mbps"])
    if figures["repair"] is None:
        repair = "%13s %8s" % ("-" if case.ceiling else "?", "-" if case.ceiling else "?")
    else:
        repair = "%13d %8.2f" % (figures["repair"], 100.0 * figures["repair"] / size)
    return "%s %s %8.2f %8.1f %12.2f %8.2f %s %10.1f %10.1f %8.2f  %s" % (
        head, whole, figures["seconds"], figures["mbps"], figures["cpu"], figures["cpu"] / gb(size), repair,
        figures["server_rss"] / 1024, figures["client_rss"] / 1024, 100.0 * figures["received"], runs)


def reference_ceiling(cases, figures, clients):
    """The ceiling a Brantis case at `clients` is set against: the segmented one when it was
    measured (brantis-server sends segmented at packet delay 0), else the fastest mode."""
    measured = [other for other in cases
                if other.ceiling and other.clients == clients and figures.get(other) is not None]
    segmented = [other for other in measured if other.tool == "ceiling-segment"]
    chosen = segmented or sorted(measured, key=lambda other: figures[other]["mbps"])[-1:]
    return chosen[0] if chosen else None


def ratio_lines(cases, figures):
    lines = []
    for case in cases:
        if case.ceiling:
            continue
        ceiling = reference_ceiling(cases, figures, case.clients)
        ours = figures.get(case)
        head = "Brantis/ceiling N=%d loss=%s%%:" % (case.clients, percent(case.loss))
        if ours is None or ceiling is None:
            lines.append("%s n/a" % head)
            continue
        top = figures[ceiling]["mbps"]
        lines.append("%s whole run %.2f, multicast phase %.2f (of %s, %.1f MB/s)"
                     % (head, ours["whole_mbps"] / top, ours["mbps"] / top, ceiling.tool, top))
    return lines


# One tick of the server's 10 MHz counter: the least delay that is not 0.
ONE_TICK_DELAY = 0.0000001


def pacing(programs, ports, folder, work_seconds):
    """The pacing section; False when its run failed."""
    say()
    say("Pacing: Brantis N=1, no loss, packet delay %.1f us, a %d MiB image" % (PACING_DELAY * 1e6, PACING_SIZE // MIB))
    image = compare_images.split_image(folder, "pacing", PACING_SIZE)
    try:
        outcome = compare_runs.brantis_run(programs, image, 1, 0.0, ports.take(), packet_delay=PACING_DELAY)
        say("  run: %s" % run_line(outcome, image.size))
        if outcome.status != "complete":
            return False
        setting = PACING_DELAY * 1e6
        mean, median = outcome.gaps[0], outcome.gaps[1]
        say("  setting %.1f us; achieved mean %.1f us, median %.1f us between data datagrams (%d on the wire)"
            % (setting, mean, median, outcome.wire_datagrams))
        if work_seconds is not None:
            say("  per-datagram work at delay 0 (batched sends): %.2f us" % (work_seconds * 1e6))
        # The smallest delay there is (one counter tick) sends one datagram at a time, as
        # every paced send does: its time per datagram is the work the delay comes on top of.
        unpaced = compare_runs.brantis_run(programs, image, 1, 0.0, ports.take(), packet_delay=ONE_TICK_DELAY)
        say("  run at one tick of delay: %s" % run_line(unpaced, image.size))
        if unpaced.status != "complete":
            return False
        datagrams = -(-image.size // (compare_runs.PACKET_SIZE - 8))
        work = unpaced.seconds / datagrams * 1e6
        say("  per-datagram work of a paced send: %.2f us; the achieved mean should lie in [%.1f, %.1f] us"
            % (work, setting, setting + work))
        if mean < setting:
            verdict = "below the setting: the sender sends faster than asked"
        elif mean <= setting + work:
            verdict = "within the setting plus the per-datagram work"
        else:
            verdict = "above the setting by %.1f us, more than the per-datagram work" % (mean - setting)
        say("  verdict: %s (the median shows how the receiving side batches its wake-ups, not the pace)"
            % verdict)
        return True
    finally:
        image.remove()


# The adaptive pacing section: the server's link shaped to this rate, as a room behind a
# 1 GbE port; one client of a second case behind a slower one. The line rate in image bytes:
# each 1472-byte datagram carries 1464 of them in a 1514-byte frame (UDP, IP and Ethernet
# headers), and the shaper counts frames.
SHAPED_MBIT = 1000
SLOW_CLIENT_MBIT = 300
SLOW_CASE_CLIENTS = 3
# Unpaced, the slow client's repairs take minutes at the main image's size: its case sends less.
SLOW_CASE_SIZE = 64 * MIB
FRAME_BYTES = compare_runs.PACKET_SIZE + 8 + 20 + 14


def line_mbps(mbit):
    return mbit * 1e6 / 8 * (compare_runs.PACKET_SIZE - 8) / FRAME_BYTES / 1e6


def adaptive_pacing(programs, ports, folder, size):
    """The adaptive pacing section; False when one of its runs failed."""
    say()
    line = line_mbps(SHAPED_MBIT)
    say("Adaptive pacing: the server's link shaped to %d Mbit/s (a token bucket with a switch port's room; %.1f MB/s "
        "of image bytes at line rate), a %d MiB image" % (SHAPED_MBIT, line, size // MIB))
    image = compare_images.split_image(folder, "adaptive", size)
    healthy = True
    try:
        for adaptive in (False, True):
            outcome = compare_runs.brantis_run(programs, image, 1, 0.0, ports.take(), adaptive=adaptive,
                                               sender_mbit=SHAPED_MBIT)
            label = "adaptive" if adaptive else "unpaced "
            say("  N=1 %s: %s" % (label, run_line(outcome, image.size)))
            if outcome.status != "complete":
                healthy = False
                continue
            repair = "%.2f %%" % (100.0 * outcome.repair / image.size) if outcome.repair is not None else "unknown"
            say("  N=1 %s: multicast phase %.1f %% of the line rate, whole run %.1f %%; repair %s of the image%s"
                % (label, 100.0 * delivered_mbps(outcome, image.size) / line,
                   100.0 * whole_mbps(outcome, image.size) / line, repair,
                   "; paces logged (Mbit/s): %s" % " ".join(str(pace) for pace in outcome.paces) if adaptive else ""))
    finally:
        image.remove()
    image = compare_images.split_image(folder, "adaptive-slow", min(size, SLOW_CASE_SIZE))
    try:
        say("  N=%d, client 0 behind %d Mbit/s, the others at the full %d, a %d MiB image:"
            % (SLOW_CASE_CLIENTS, SLOW_CLIENT_MBIT, SHAPED_MBIT, image.size // MIB))
        for adaptive in (False, True):
            outcome = compare_runs.brantis_run(programs, image, SLOW_CASE_CLIENTS, 0.0, ports.take(),
                                               adaptive=adaptive, sender_mbit=SHAPED_MBIT,
                                               client_mbit={0: SLOW_CLIENT_MBIT})
            label = "adaptive" if adaptive else "unpaced "
            say("  N=%d %s: %s" % (SLOW_CASE_CLIENTS, label, run_line(outcome, image.size)))
            if outcome.status != "complete":
                healthy = False
                continue
            exits = ", ".join("%.2f s (%.1f MB/s)" % (seconds, image.size / 1e6 / seconds) for seconds in outcome.exits)
            say("  N=%d %s: clients done after %s; the slow client's own line rate is %.1f MB/s%s"
                % (SLOW_CASE_CLIENTS, label, exits, line_mbps(SLOW_CLIENT_MBIT),
                   "; paces logged (Mbit/s): %s" % " ".join(str(pace) for pace in outcome.paces) if adaptive else ""))
    finally:
        image.remove()
    return healthy


# The server's memory follows the recasts it has in hand as well as anything else: both sizes
# meet the same loss, so that spontaneous loss in one run does not pass for growth with the
# image.
MEMORY_LOSS = 1.0


def memory(programs, ports, folder, large_gib):
    """The memory section; False when one of its runs failed."""
    say()
    say("Memory: Brantis N=1, %g %% loss, a %d GiB and a %d GiB image" % (MEMORY_LOSS, MEMORY_SMALL_GIB, large_gib))
    peaks = {}
    healthy = True
    for size_gib in (MEMORY_SMALL_GIB, large_gib):
        free = shutil.disk_usage(folder).free
        if free < size_gib * GIB + GIB:
            say("  %d GiB image: skipped, %.1f GiB free in %s" % (size_gib, free / GIB, folder))
            continue
        image = compare_images.marked_image(folder, "memory-%d" % size_gib, size_gib * GIB)
        try:
            outcome = compare_runs.brantis_run(programs, image, 1, MEMORY_LOSS, ports.take())
        finally:
            image.remove()
        say("  %d GiB image: %s" % (size_gib, run_line(outcome, image.size)))
        if outcome.status != "complete":
            healthy = False
            continue
        peaks[size_gib] = outcome
        say("  %d GiB image: server peak %.1f MiB, client peak %.1f MiB"
            % (size_gib, outcome.server_rss / 1024, outcome.client_rss / 1024))
    if len(peaks) == 2 and all(outcome.server_rss and outcome.client_rss for outcome in peaks.values()):
        small, large = peaks[MEMORY_SMALL_GIB], peaks[large_gib]
        say("  server peak %d GiB / %d GiB: %.2f; client peak %d GiB / %d GiB: %.2f"
            % (large_gib, MEMORY_SMALL_GIB, large.server_rss / small.server_rss, large_gib, MEMORY_SMALL_GIB,
               large.client_rss / small.client_rss))
    return healthy


def main_inside(arguments, paths, folder):
    """The benchmark, inside scripts/netns-run; every file it makes goes into `folder`."""
    programs = Programs(*paths)
    # Each run's scratch folder too, so that removing `folder` leaves nothing behind.
    tempfile.tempdir = folder
    count = cores()
    say("compare: %d cores" % count)
    for clients in arguments.clients:
        if count < clients + 3:
            say("warning: %d cores: N=%d measures this machine, not the programs (sender, bridge, %d receivers and "
                "their kernel threads want about %d)" % (count, clients, clients, clients + 3))
    failures = 0
    if arguments.adaptive_only:
        try:
            return 0 if adaptive_pacing(programs, Ports(), folder, arguments.size * MIB) else 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    try:
        size = arguments.size * MIB
        say("compare: generating a %d MiB image (two files) and its copy in %s" % (arguments.size, folder))
        image = compare_images.split_image(folder, "main", size)
        cases = []
        for clients in arguments.clients:
            cases += [Case("Brantis", clients, loss) for loss in arguments.loss]
            cases += [Case("ceiling-" + mode, clients, 0.0) for mode in arguments.modes]
        say("compare: packet size %d, packet delay 0; %d case%s, %d round%s" % (
            compare_runs.PACKET_SIZE, len(cases), "" if len(cases) == 1 else "s", arguments.runs,
            "" if arguments.runs == 1 else "s"))
        ports = Ports()
        outcomes = {case: [] for case in cases}
        for round_number in range(1, arguments.runs + 1):
            for case in cases:
                outcome = one(case, programs, image, ports)
                outcomes[case].append(outcome)
                if outcome.status in ("failed", "hung"):
                    failures += 1
                say("[%d/%d] %s %s" % (round_number, arguments.runs, case.label(),
                                       run_line(outcome, size, case.ceiling)))
        figures = {case: medians(outcomes[case], case.ceiling, size) for case in cases}
        say()
        say("Medians, %d MiB image, 1472-byte datagrams. Run: the server's start to the last client's exit; phase: "
            "the multicast phase (Brantis), the data sends (a ceiling). RSS in MiB: peak resident size"
            % arguments.size)
        say(TABLE_HEAD)
        for case in cases:
            say(table_row(case, figures[case], outcomes[case], size))
        say()
        for line in ratio_lines(cases, figures):
            say(line)
        if arguments.extras:
            base = figures.get(Case("Brantis", 1, 0.0))
            work = base["seconds"] / image.datagrams() if base is not None else None
            image.remove()
            if not pacing(programs, ports, folder, work):
                failures += 1
            if not adaptive_pacing(programs, ports, folder, size):
                failures += 1
            if not arguments.no_memory and not memory(programs, ports, folder, arguments.memory_size):
                failures += 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        say()
        say("compare: %d run%s failed or hung" % (failures, "" if failures == 1 else "s"))
    return 1 if failures else 0
