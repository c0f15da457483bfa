#!/usr/bin/env python3
"""bench/delta_gap.py: a room re-imaged from one base, restored with --delta, for client builds
that differ in how far apart the holes they ask for as one range may lie (the merge gap).

    scripts/netns-run python3 bench/delta_gap.py SERVER LABEL=CLIENT [LABEL=CLIENT...]
                      [--size MIB] [--changed PERCENT] [--clients N] [--runs N]

An image of random bytes (no holes) and --clients targets that hold it with the same share of
its 1 MiB blocks changed at scattered places. One server (its manifest computed once, before
the first run, as a cached one would be) serves every run; each run restores all targets at
once, for each client build with --delta and once whole (the first build without --delta).
Before each run the changed blocks are changed again. A run's time is from the clients' start
to the last one's exit, as the room waits, and its multicast from the server's --events; its
bytes on the wire are what loopback carried in
that time (the group's datagrams once, the control connections, the fetches). Runs inside a
private network namespace only (scripts/netns-run), so nothing leaves the machine.
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

import session_harness  # noqa: E402

MIB = 1 << 20
PORT = 31527


class ImageFile:
    """The image as the server harness takes it: one file."""

    def __init__(self, path):
        self.first = path


def wire_bytes():
    """The bytes loopback has sent in this network namespace (sysfs may show another's)."""
    with open("/proc/net/dev") as table:
        for line in table:
            name, _, figures = line.partition(":")
            if name.strip() == "lo":
                return int(figures.split()[8])
    raise session_harness.Failure("no loopback in /proc/net/dev")


def change_targets(targets, blocks):
    for target in targets:
        with open(target, "r+b") as out:
            for block in blocks:
                out.seek(block * MIB + 777)
                out.write(b"\x5a" * 64)


def multicast_seconds(events_path):
    """The seconds of the last multicast the server's --events file tells of."""
    seconds = None
    with open(events_path, encoding="utf-8") as lines:
        for line in lines:
            if line.endswith("\n"):
                event = json.loads(line)
                if event.get("event") == "multicast_ended":
                    seconds = event["seconds"]
    return seconds


def run(server, program, targets, extra):
    """Seconds, wire bytes and the clients' summaries of one run."""
    before = wire_bytes()
    start = time.monotonic()
    clients = [session_harness.Client(program, target, PORT, name="gap-%d" % n,
                                      extra=["--json"] + extra) for n, target in enumerate(targets)]
    try:
        statuses = [client.finish(timeout=600) for client in clients]
    finally:
        for client in clients:
            client.kill()
    seconds = time.monotonic() - start
    for client, status in zip(clients, statuses):
        session_harness.check(status == 0, client.describe())
    return seconds, wire_bytes() - before, [json.loads(client.stdout) for client in clients]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("clients", nargs="+", metavar="LABEL=CLIENT")
    parser.add_argument("--size", type=int, default=1024, help="the image in MiB")
    parser.add_argument("--changed", type=float, default=2.0, help="share of the blocks changed, in %%")
    parser.add_argument("--clients", dest="count", type=int, default=5)
    parser.add_argument("--runs", type=int, default=1)
    arguments = parser.parse_args()
    session_harness.require_private_namespace()
    builds = [entry.split("=", 1) for entry in arguments.clients]
    folder = tempfile.mkdtemp(prefix="brantis-gap-")
    server = None
    try:
        events = os.path.join(folder, "events.jsonl")
        image = ImageFile(os.path.join(folder, "image.zev"))
        with open(image.first, "wb") as out:
            for _ in range(arguments.size):
                out.write(os.urandom(MIB))
        generator = random.Random(20270102)
        changed = sorted(generator.sample(range(arguments.size), max(1, round(arguments.size * arguments.changed / 100))))
        targets = [os.path.join(folder, "target-%d.img" % n) for n in range(arguments.count)]
        for target in targets:
            shutil.copyfile(image.first, target)
        server = session_harness.Server(arguments.server, image, arguments.count, PORT,
                                        options=["--state-dir", os.path.join(folder, "state"),
                                                 "--events", events])
        server.wait_for_line(r"Image digest: ", timeout=300)
        print("image %d MiB, %d clients, %d blocks changed: %s" % (arguments.size, arguments.count, len(changed),
                                                                   changed), flush=True)
        print("%-10s %-6s %8s %10s %12s %8s %12s" % ("build", "delta", "seconds", "multicast", "wire bytes",
                                                      "% image", "asked (1st)"), flush=True)
        cases = [(label, program, ["--delta"]) for label, program in builds] + [(builds[0][0], builds[0][1], [])]
        for _ in range(arguments.runs):
            for label, program, extra in cases:
                change_targets(targets, changed)
                seconds, wire, summaries = run(server, program, targets, extra)
                asked = summaries[0]["image_bytes"] - summaries[0].get("bytes_not_asked_for", 0)
                print("%-10s %-6s %8.2f %10.3f %12d %8.2f %12d"
                      % (label, "yes" if extra else "no", seconds, multicast_seconds(events), wire,
                         100.0 * wire / (arguments.size * MIB), asked), flush=True)
    finally:
        if server is not None:
            server.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
