"""One run of bench/compare: a testbed of its own (tests/netbed/netbed.py) with the programs of
one case on it, every process bounded, and the figures of the run or why it failed.

A Brantis run: brantis-server in the server's namespace, N validating brantis-clients, and a
passive tap (ceiling_receiver on one more host without loss) that counts every data datagram
on the group. A ceiling run: ceiling_sender to N ceiling_receivers. Both kinds build N + 1
client hosts, so that the bridge floods to the same ports whichever tool runs.
"""

import itertools
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import netbed
from session_harness import kill_tree

SESSION = "Compare"
PASSWORD = "compare password"
GROUP = "239.198.10.10"
PACKET_SIZE = 1472
RESOLVER_PORT = 31527
# ceiling_receiver's status when its --limit-s passed.
RECEIVER_LIMIT_STATUS = 3
# The tap counts datagrams of at least this many bytes: data only (announcements are 28
# bytes, ends of pass 16); it ends 3 s after the last one. Its receive buffer is large enough
# to take a whole blast at full speed while it counts behind: a datagram it drops itself would
# be missing from the repair figure.
TAP_MIN_SIZE = 29
TAP_IDLE_MS = 3000
TAP_BUFFER = 256 << 20
# Seconds for a program to be up (generous: sanitizer builds start slowly).
START_BOUND = 60
POLL_SECONDS = 0.05
TIME = "/usr/bin/time"


def run_limit(size, loss):
    """Seconds a run may take before it counts as hung: 120 s and 600 s per GiB, three times
    that under loss (repairs take rounds)."""
    base = 120 + 600 * size / (1 << 30)
    return base * (3 if loss > 0 else 1)


@dataclass
class Outcome:
    """One run: `status` is "complete", "incomplete" (a ceiling run in which a receiver missed
    datagrams: a figure, not a failure), "failed" or "hung"; `why` says what went wrong."""
    status: str
    why: str = ""
    seconds: float = 0.0  # Brantis: the multicast phase; a ceiling: the sender's data sends
    whole: float = None  # Brantis: from the server's start to the last client's exit
    cpu: float = 0.0
    repair: int = None  # bytes beyond the image: on the group and over TCP; None when the tap dropped some
    server_rss: int = 0  # KiB
    client_rss: int = 0  # KiB, the largest client's
    received: float = 1.0  # share of the datagrams that reached the receivers
    delivered: float = 1.0  # share of the datagrams that reached the slowest receiver
    rule_hits: int = 0  # packets the loss rules dropped
    lost: int = 0  # datagrams the clients asked to have recast
    tcp: int = 0  # bytes the clients fetched over TCP
    tap_drops: int = 0  # datagrams the tap's own socket dropped
    tap_short: int = 0  # bytes fewer than the image that the tap saw (lost before its socket)
    wire_datagrams: int = 0
    gaps: tuple = ()  # the tap's inter-datagram times (mean, median, min, p99), microseconds
    exits: tuple = ()  # Brantis: each client's exit, in seconds from the server's start
    paces: tuple = ()  # Brantis with adaptive pacing: every pace the server logged, Mbit/s

    @property
    def measured(self):
        return self.status in ("complete", "incomplete")


class Child:
    """A program on a testbed host, under the host's `timeout`: its output lines as they come,
    its end (status, CPU of it and its waited-for children) from wait4 on a thread of its own,
    and its peak resident size from GNU time, which forks it. The peak cannot come from wait4
    here: a child of this process inherits this process's own peak when it execs, and
    wait4 reports the larger of the two."""

    numbers = itertools.count()

    def __init__(self, host, argv, limit, folder, environment=None, limit_status=None):
        self.name = os.path.basename(argv[0])
        self.limit_status = limit_status  # the program's own status for "my time limit passed"
        self.peak_file = os.path.join(folder, "%s-%d.peak" % (self.name, next(Child.numbers)))
        # Guards the lines and the end of standard output: the readers add under it and notify,
        # wait_line waits on it.
        self.arrived = threading.Condition()
        self.output_ended = False
        self.started = time.monotonic()
        self.exited = None
        self.process = host.popen([TIME, "-f", "%M", "-o", self.peak_file] + list(argv), limit,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=environment)
        self.lines = []  # (arrival time, text)
        self.errors = []
        self.status = None
        self.usage = None
        self.ended = threading.Event()
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.lines, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, self.errors, False),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()
        threading.Thread(target=self._reap, daemon=True).start()

    def _read(self, stream, into, output):
        for raw in stream:
            arrived = time.monotonic()
            with self.arrived:
                into.append((arrived, raw.decode(errors="replace").rstrip("\n")))
                self.arrived.notify_all()
        if output:
            with self.arrived:
                self.output_ended = True
                self.arrived.notify_all()

    def _reap(self):
        try:
            _, status, self.usage = os.wait4(self.process.pid, 0)
            self.exited = time.monotonic()
            self.status = os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            self.status = -1
        # Popen must not wait for this PID again: it may belong to another process by then.
        self.process.returncode = self.status
        self.ended.set()

    def running(self):
        return not self.ended.is_set()

    def output(self):
        """Standard output once the program has ended."""
        for reader in self.readers:
            reader.join(10)
        return [text for _, text in self.lines]

    def first_line(self, suffix):
        with self.arrived:
            for arrived, text in self.lines:
                if text.endswith(suffix):
                    return arrived
        return None

    def wait_line(self, suffix, seconds):
        """When the first line ending in `suffix` arrived, as soon as it does; None when the
        output ended or `seconds` passed first."""
        deadline = time.monotonic() + seconds
        with self.arrived:
            while True:
                found = self.first_line(suffix)
                remaining = deadline - time.monotonic()
                if found is not None or self.output_ended or remaining <= 0:
                    return found
                self.arrived.wait(remaining)

    def rss(self):
        """Peak resident size in KiB (GNU time's %M, its last line), 0 when unknown."""
        try:
            with open(self.peak_file) as text:
                return int(text.read().split()[-1])
        except (OSError, ValueError, IndexError):
            return 0

    def cpu(self):
        return self.usage.ru_utime + self.usage.ru_stime if self.usage is not None else 0.0

    def said(self):
        """Its last few lines, of standard error or else of standard output."""
        return [text for _, text in self.errors[-4:]] or [text for _, text in self.lines[-4:]]

    def describe(self):
        said = self.said()
        return "%s exited %s%s" % (self.name, self.status, (": " + " | ".join(said)) if said else "")

    def last_words(self):
        said = self.said()
        return "%s (%s)" % (self.name, " | ".join(said) if said else "nothing said")

    def kill(self):
        if self.running():
            kill_tree(self.process.pid)
            self.ended.wait(10)


def wait_all(children, deadline, watch=()):
    """Waits until every child has ended; False when the deadline came first. Stops early, with
    True, once a child of `watch` has ended with a non-zero status (the rest would only wait
    for it)."""
    while time.monotonic() < deadline:
        if any(not child.running() and child.status != 0 for child in watch):
            return True
        if not any(child.running() for child in children):
            return True
        time.sleep(POLL_SECONDS)
    return False


def wait_for(condition, seconds):
    """True once condition() holds, False when `seconds` passed first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(POLL_SECONDS)
    return False


def wait_files(paths, seconds):
    return wait_for(lambda: all(os.path.exists(path) for path in paths), seconds)


def settle(testbed, ended):
    """Kills what still runs; None when the run ended by itself, else the Outcome saying why
    not: hung (the deadline passed, `timeout` ended a program: 124 after SIGTERM, 137 or -9
    after SIGKILL, or a program's own limit passed) or failed (a program that ended by itself
    with another non-zero status)."""
    by_itself = [child for child in testbed.children if not child.running()]
    stuck = [child for child in testbed.children if child.running()
             or child.status in (124, 137, -9, child.limit_status)]
    for child in testbed.children:
        child.kill()
    if not ended or any(child in stuck for child in by_itself):
        return Outcome("hung", "killed after %.0f s; still running then: %s"
                       % (testbed.limit, "; ".join(child.last_words() for child in stuck)))
    failing = [child.describe() for child in by_itself if child.status != 0]
    if failing:
        return Outcome("failed", "; ".join(failing))
    if stuck:
        return Outcome("failed", "still running after the others had ended: %s"
                       % "; ".join(child.last_words() for child in stuck))
    return None


def parse_receiver(lines):
    """(datagrams, payload bytes, drops, (mean, median, min, p99 gap in us)) from
    ceiling_receiver's two lines, or None."""
    text = "\n".join(lines)
    got = re.search(r"^received (\d+) (\d+) ([\d.]+) (\d+)$", text, re.M)
    gaps = re.search(r"^gaps ([\d.]+) ([\d.]+) ([\d.]+) ([\d.]+)$", text, re.M)
    if got is None or gaps is None:
        return None
    return int(got.group(1)), int(got.group(2)), int(got.group(4)), tuple(float(value) for value in gaps.groups())


def parse_sender(lines):
    """(datagrams, bytes, seconds, CPU seconds) from ceiling_sender's line, or None."""
    for text in lines:
        found = re.match(r"^sent (\d+) (\d+) ([\d.]+) ([\d.]+)$", text)
        if found:
            return int(found.group(1)), int(found.group(2)), float(found.group(3)), float(found.group(4))
    return None


def summary_figure(summary, pattern):
    found = re.search(pattern, summary)
    return int(found.group(1)) if found else None


def receiver_command(program, host, port, limit, ready, tap):
    command = [program, "--group", GROUP, "--port", str(port), "--interface", host.address,
               "--limit-s", "%d" % limit, "--ready-file", ready]
    if tap:
        command += ["--buffer", str(TAP_BUFFER), "--no-end-marker", "--min-size", str(TAP_MIN_SIZE),
                    "--idle-ms", str(TAP_IDLE_MS)]
    return command


class Testbed:
    """A fresh netbed with `clients` + 1 client hosts and a scratch folder, both gone on exit."""

    def __init__(self, clients, limit):
        self.folder = tempfile.mkdtemp(prefix="brantis-compare-run-")
        self.limit = limit
        self.children = []
        try:
            self.bed = netbed.Netbed(clients + 1, limit=limit, prefix="cmp")
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise

    def start(self, host, argv, limit, environment=None, limit_status=None):
        child = Child(host, argv, limit, self.folder, environment, limit_status)
        self.children.append(child)
        return child

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for child in self.children:
            child.kill()
        self.bed.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


def brantis_run(programs, image, clients, loss, port, packet_delay=0.0, adaptive=False, sender_mbit=0,
                client_mbit=None):
    """brantis-server (auto start -N: it starts the multicast when N clients are ready and
    exits when it ends) to N clients validating against the image's copy, every client
    dropping `loss` % of its incoming UDP, the tap counting what went on the wire. With
    `adaptive` the server paces adaptively; `sender_mbit` shapes the server's link and
    `client_mbit` ({index: Mbit/s}) the links to some clients (the tap's stays as it is)."""
    limit = run_limit(image.size, loss)
    try:
        testbed = Testbed(clients, limit)
    except netbed.NetbedError as problem:
        return Outcome("failed", "the testbed could not be built: %s" % problem)
    with testbed:
        bed = testbed.bed
        for index in range(clients):
            bed.drop(index, loss)
        if sender_mbit:
            bed.shape_sender(sender_mbit)
        for index, mbit in (client_mbit or {}).items():
            bed.shape(index, mbit)
        tap_host = bed.clients[clients]
        ready = os.path.join(testbed.folder, "tap.ready")
        tap = testbed.start(tap_host, receiver_command(programs.receiver, tap_host, port, limit, ready, True), limit,
                            limit_status=RECEIVER_LIMIT_STATUS)
        if not wait_files([ready], START_BOUND):
            return Outcome("failed", "the tap did not join the group: %s" % tap.describe())
        delay = "%g" % packet_delay if packet_delay else "0"
        server = testbed.start(bed.server, [programs.server, image.first, SESSION, PASSWORD, str(-clients),
                                            str(PACKET_SIZE), str(port), "", "0", delay, str(RESOLVER_PORT)]
                               + (["--adaptive-pacing"] if adaptive else []), limit)
        # The clients come as soon as the server is up: its resolver may answer before its
        # listener accepts connections.
        if server.wait_line("] Server Started.", START_BOUND) is None or not server.running():
            return Outcome("failed", "the server did not start: %s" % server.last_words())
        environment = dict(os.environ, BRANTIS_PASSWORD=PASSWORD)
        receivers = [testbed.start(bed.clients[index],
                                   [programs.client, "--quiet", "--server", netbed.SERVER_ADDRESS, "--resolver-port",
                                    str(RESOLVER_PORT), "--program", "compare-%d" % index, "--validate", SESSION,
                                    image.copy], limit, environment) for index in range(clients)]
        deadline = time.monotonic() + limit + netbed.KILL_GRACE_SECONDS + 10
        ended = wait_all([server] + receivers, deadline, watch=[server] + receivers)
        rule_hits = sum(bed.dropped(index) for index in range(clients))
        if ended and server.status == 0 and all(child.status == 0 for child in receivers):
            ended = wait_all([tap], time.monotonic() + TAP_IDLE_MS / 1000 + START_BOUND)
        problem = settle(testbed, ended)
        if problem is not None:
            return problem
        started = server.first_line("] Multicast Started.")
        stopped = server.first_line("] Multicast Stopped.")
        if started is None or stopped is None or stopped <= started:
            return Outcome("failed", "the server's output shows no whole multicast")
        tapped = parse_receiver(tap.output())
        if tapped is None:
            return Outcome("failed", "the tap's output was not understood: %s" % tap.output())
        tcp = lost = 0
        for child in receivers:
            summary = " ".join(child.output())
            fetched = summary_figure(summary, r"(\d+) bytes fetched over TCP")
            missed = summary_figure(summary, r"(\d+) datagrams lost")
            if fetched is None or missed is None:
                return Outcome("failed", "no summary line from a client: %r" % summary)
            tcp += fetched
            lost += missed
        datagrams, payload, tap_drops, gaps = tapped
        repair = payload - image.size + tcp if tap_drops == 0 and payload >= image.size else None
        tap_short = max(0, image.size - payload)
        whole = max(child.exited for child in receivers) - server.started
        return Outcome("complete", seconds=stopped - started, whole=whole, cpu=server.cpu(), repair=repair,
                       server_rss=server.rss(), client_rss=max(child.rss() for child in receivers),
                       rule_hits=rule_hits, lost=lost, tcp=tcp, tap_drops=tap_drops, tap_short=tap_short,
                       wire_datagrams=datagrams,
                       gaps=gaps, exits=tuple(child.exited - server.started for child in receivers),
                       paces=tuple(int(found.group(1)) for found in (re.search(r"Adaptive pacing: (\d+) Mbit/s", text)
                                                                     for text in server.output()) if found))


def ceiling_run(programs, size, clients, mode, port):
    """ceiling_sender (`mode` sendto, sendmmsg or segment) blasting `size` bytes in 1472-byte datagrams
    to N ceiling_receivers, started once every receiver has joined."""
    limit = run_limit(size, 0)
    try:
        testbed = Testbed(clients, limit)
    except netbed.NetbedError as problem:
        return Outcome("failed", "the testbed could not be built: %s" % problem)
    with testbed:
        bed = testbed.bed
        ready = [os.path.join(testbed.folder, "receiver-%d.ready" % index) for index in range(clients)]
        receivers = [testbed.start(bed.clients[index], receiver_command(programs.receiver, bed.clients[index], port,
                                                                        limit, ready[index], False), limit,
                                   limit_status=RECEIVER_LIMIT_STATUS) for index in range(clients)]
        if not wait_files(ready, START_BOUND):
            return Outcome("failed", "a receiver did not join the group: %s"
                           % "; ".join(child.describe() for child in receivers if not child.running()))
        sender = testbed.start(bed.server, [programs.sender, "--group", GROUP, "--port", str(port), "--interface",
                                            netbed.SERVER_ADDRESS, "--bytes", str(size), "--datagram",
                                            str(PACKET_SIZE), "--mode", mode, "--batch", "64"], limit)
        deadline = time.monotonic() + limit + netbed.KILL_GRACE_SECONDS + 10
        ended = wait_all([sender] + receivers, deadline, watch=[sender] + receivers)
        problem = settle(testbed, ended)
        if problem is not None:
            return problem
        sent = parse_sender(sender.output())
        if sent is None or sent[1] != size:
            return Outcome("failed", "the sender's output was not understood: %s" % sender.output())
        counts = []
        for child in receivers:
            got = parse_receiver(child.output())
            if got is None:
                return Outcome("failed", "a receiver's output was not understood: %s" % child.output())
            counts.append(got[0])
        datagrams, _, seconds, cpu = sent
        share = sum(counts) / (datagrams * clients) if datagrams else 0.0
        return Outcome("complete" if all(count == datagrams for count in counts) else "incomplete",
                       seconds=seconds, cpu=cpu, server_rss=sender.rss(),
                       client_rss=max(child.rss() for child in receivers), received=share,
                       delivered=min(counts) / datagrams if datagrams else 0.0, wire_datagrams=datagrams)
