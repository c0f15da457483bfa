#!/usr/bin/env python3
"""Whole sessions about what brantis-client tells when it cannot go on: a TARGET that is in use,
a look-up that cannot be sent or is not answered, a server that starts late, and its command
line.

    receiver_sessions.py SERVER CLIENT SCENARIO

Scenarios:
  busy-target     a block device that is mounted, a disk one of whose partitions is mounted, and
                  a device another program holds exclusively end the client with status 8
                  before it declares itself ready, naming the use; the same device unmounted
                  is restored to. Loop devices over files of
                  this test, mounted in the private mount namespace of scripts/netns-run.
  unsent-lookup   a broadcast look-up without a route to the broadcast address says why, once,
                  and what to do; it ends with status 3 naming the send error, or, once a route
                  appears, goes on and finds the session.
  late-server     a client started half a minute before its server, with -t 1 and no
                  --lookup-timeout, looks on, says so once, and restores the image.
  lookup-timeout  --lookup-timeout 0.5 ends an unanswered look-up, and one that cannot be sent,
                  with status 3.
  command-line    --version, --help, wrong command lines (exit 64) and decimal times.

Each runs in a private network namespace of its own (scripts/netns-run). Exit status 0
passed, 1 failed, 77 skipped (no loop devices or file system tools here).
"""

import fcntl
import json
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

# The helper module is imported from the source tree, which must stay free of caches.
sys.dont_write_bytecode = True

import session_harness  # noqa: E402
from session_harness import PASSWORD, SESSION, TIMEOUT, Failure, Skip, check, wait_until  # noqa: E402

SIZES = [300_000, 200_001]
# Each loop device's backing file: room for the image and a small ext4 file system.
DEVICE_BYTES = 16 * 1024 * 1024
STATUS = {}

# linux/loop.h: the status calls and the flag that detaches a device when its last user
# closes it, so that a test that dies leaves no device behind.
LOOP_SET_STATUS64 = 0x4C04
LOOP_GET_STATUS64 = 0x4C05
LO_FLAGS_AUTOCLEAR = 4
LOOP_INFO64_BYTES = 232
LO_FLAGS_OFFSET = 52


def run(arguments, what):
    done = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    check(done.returncode == 0, "%s failed (%d): %s" % (what, done.returncode, done.stderr.decode(errors="replace")))
    return done.stdout.decode().strip()


def write_partition_table(path):
    """A DOS partition table with one Linux partition from sector 2048 to the end."""
    sectors = DEVICE_BYTES // 512
    entry = struct.pack("<B3sB3sII", 0, b"\xff\xff\xfe", 0x83, b"\xff\xff\xfe", 2048, sectors - 2048)
    with open(path, "r+b") as disk:
        disk.seek(446)
        disk.write(entry)
        disk.seek(510)
        disk.write(b"\x55\xaa")


class LoopDevice:
    """A loop device over a new file of DEVICE_BYTES; with `partition` the file holds a
    partition table with one partition, which the device shows where the kernel can read such
    tables. This process holds the device open, and it detaches itself once the last user (a
    mount, a client, this process) has let it go."""

    def __init__(self, path, partition=False):
        with open(path, "wb") as backing:
            backing.truncate(DEVICE_BYTES)
        if partition:
            write_partition_table(path)
        arguments = ["losetup", "--find", "--show"] + (["--partscan"] if partition else []) + [path]
        self.path = run(arguments, "losetup")
        self.descriptor = os.open(self.path, os.O_RDONLY)
        status = bytearray(LOOP_INFO64_BYTES)
        fcntl.ioctl(self.descriptor, LOOP_GET_STATUS64, status)
        flags = struct.unpack_from("<I", status, LO_FLAGS_OFFSET)[0] | LO_FLAGS_AUTOCLEAR
        struct.pack_into("<I", status, LO_FLAGS_OFFSET, flags)
        fcntl.ioctl(self.descriptor, LOOP_SET_STATUS64, bytes(status))
        # The kernel reads the partition table before losetup returns; a kernel without the
        # table's parser shows none.
        self.partition = self.path + "p1" if partition and os.path.exists(self.path + "p1") else None

    def close(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


def mount_new_file_system(device, mount_point):
    run(["mkfs.ext4", "-q", "-F", device], "mkfs.ext4")
    os.makedirs(mount_point, exist_ok=True)
    run(["mount", device, mount_point], "mount")


def require_loop_devices():
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            raise Skip("%s is missing" % tool)
    done = subprocess.run(["losetup", "--find"], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise Skip("no loop device can be had here: %s" % done.stderr.decode(errors="replace").strip())


def read_events(path):
    """The whole lines of the server's --events file, as objects."""
    events = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.endswith("\n"):
                events.append(json.loads(line))
    return events


def start_client(session, target, name, extra=()):
    """A client restoring to `target`, a path outside the test's folder."""
    client = session_harness.Client(session.client_program, target, session.resolver_port, name=name, extra=extra)
    session.clients.append(client)
    return client


def busy_target(session):
    """The client opens a block device exclusively before Ready: in use, it says by what and
    ends with 8, and the room never waits for it; free, it is restored to."""
    require_loop_devices()
    events_path = session.path("events.jsonl")
    session.server = session_harness.Server(session.server_program, session.image, 1, session.resolver_port,
                                            options=("--events", events_path))
    session.server.wait_for_line(r"\] Server Started\.$")
    devices = []
    mounts = []
    holders = []
    try:
        whole = LoopDevice(session.path("whole.disk"))
        devices.append(whole)
        parted = LoopDevice(session.path("parted.disk"), partition=True)
        devices.append(parted)
        free = LoopDevice(session.path("free.disk"))
        devices.append(free)

        def mounting(device, mount_point):
            def prepare():
                mount_new_file_system(device, mount_point)
                mounts.append(mount_point)
            return prepare, "%s is mounted on %s (unmount it first)" % (device, mount_point)

        def holding(device):
            def prepare():
                holders.append(os.open(device, os.O_RDONLY | os.O_EXCL))
            return prepare, ("another program or the kernel holds it (a mount in another mount namespace, say); "
                             "free it first")

        cases = [("a mounted device", whole.path) + mounting(whole.path, session.path("whole-mount"))]
        if parted.partition is not None:
            cases.append(("a disk with a mounted partition", parted.path)
                         + mounting(parted.partition, session.path("partition-mount")))
        else:
            print("a disk with a mounted partition: not tried, this kernel shows no partitions of a loop device")
        cases.append(("a device another program holds", free.path) + holding(free.path))
        # The first device again with --delta, which names itself in the refusal.
        cases.append(("a mounted device with --delta", whole.path, lambda: None,
                      cases[0][3] + " (--delta needs it to itself too)", ["--delta"]))
        for number, (what, target, prepare, use, *extra) in enumerate(cases):
            prepare()
            name = "in-use-%d" % number
            client = start_client(session, target, name, extra=extra[0] if extra else ())
            status = client.finish()
            check(status == STATUS["ExitTargetError"], "%s: %s; expected ExitTargetError" % (what, client.describe()))
            expected = "brantis-client: %s is in use: %s" % (target, use)
            check(expected in client.stderr.splitlines(), "%s: the client did not say %r:\n%s"
                  % (what, expected, client.stderr))
            check("ready" not in client.stderr, "%s: the client declared itself ready:\n%s" % (what, client.stderr))
            wait_until(lambda: [e for e in read_events(events_path)
                                if e["event"] == "client_gone" and e.get("program") == name],
                       TIMEOUT, "the server's client_gone for %s" % name)
            ready = [e for e in read_events(events_path) if e["event"] == "client_ready" and e.get("program") == name]
            check(not ready, "%s: the server saw the client ready: %s" % (what, ready))
        for mount_point in reversed(mounts):
            run(["umount", mount_point], "umount")
        mounts = []
        for holder in holders:
            os.close(holder)
        holders = []
        client = start_client(session, whole.path, "free-device")
        check(client.finish() == STATUS["ExitSuccess"], "the unmounted device: %s; expected ExitSuccess"
              % client.describe())
        with open(whole.path, "rb") as device:
            restored = device.read(len(session.image))
        check(restored == session.image.data, "the unmounted device does not hold the image")
    finally:
        for holder in holders:
            os.close(holder)
        for mount_point in reversed(mounts):
            subprocess.run(["umount", mount_point], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        for device in devices:
            device.close()


class LiveClient:
    """brantis-client looking the session up by broadcast (unless `extra` names a server), its
    standard error read as it comes; `lookup_s` bounds its look-up, None leaves it without end."""

    def __init__(self, program, target, resolver_port, lookup_s, extra=()):
        arguments = [program, "--resolver-port", str(resolver_port)] + list(extra)
        if lookup_s is not None:
            arguments += ["--lookup-timeout", str(lookup_s)]
        arguments += [SESSION, target]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=dict(os.environ, BRANTIS_PASSWORD=PASSWORD))
        self.lines = queue.Queue()
        self.seen = []
        self.stdout = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stderr:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))

    def _take(self):
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def wait_for_line(self, pattern):
        def seen():
            self._take()
            return any(re.search(pattern, line) for line in self.seen)
        return wait_until(seen, TIMEOUT, "a client line matching %r" % pattern)

    def finish(self):
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
            raise Failure("the client did not exit within %.0f s:\n%s" % (TIMEOUT, "\n".join(self.seen)))
        self.stdout = self.process.stdout.read()
        self.reader.join(TIMEOUT)
        self._take()
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)

    def running(self):
        return self.process.poll() is None


UNSENT = ("the look-up cannot be sent: Network is unreachable (no route to the broadcast address; check the "
          "network link or give --server ADDRESS); trying again")


def unsent_lookup(session):
    """Only loopback, and no route to 255.255.255.255: every broadcast fails with ENETUNREACH."""
    def said_once(client, text, what):
        count = sum(1 for line in client.seen if line.endswith(text))
        check(count == 1, "%s: %r said %d times, not once:\n%s" % (what, text, count, "\n".join(client.seen)))

    what = "no route for the whole look-up"
    client = LiveClient(session.client_program, session.path("never.img"), session.resolver_port, 2)
    session.clients.append(client)
    status = client.finish()
    check(status == STATUS["ExitNoSuchSession"], "%s: exited %s, expected ExitNoSuchSession:\n%s"
          % (what, status, "\n".join(client.seen)))
    said_once(client, UNSENT, what)
    final = ('no look-up for session "%s" could be sent within 2 s: Network is unreachable (no route to the '
             "broadcast address; check the network link or give --server ADDRESS)" % SESSION)
    said_once(client, final, what)
    check(not any("no server answered" in line for line in client.seen), "%s: blamed on the server:\n%s"
          % (what, "\n".join(client.seen)))

    what = "a route that appears during the look-up"
    session.start_server(-1)
    target = session.path("found.img")
    client = LiveClient(session.client_program, target, session.resolver_port, None)
    session.clients.append(client)
    client.wait_for_line(re.escape(UNSENT))
    run(["ip", "route", "add", "255.255.255.255", "dev", "lo", "src", "127.0.0.1"], "ip route add")
    status = client.finish()
    check(status == STATUS["ExitSuccess"], "%s: exited %s, expected ExitSuccess:\n%s"
          % (what, status, "\n".join(client.seen)))
    said_once(client, UNSENT, what)
    said_once(client, "the look-up can be sent again", what)
    difference = session.image.same_as(target)
    check(difference is None, difference or "")


def late_server(session):
    """A client started long before its server (a room booted from the network before the
    operator) looks on without end, whatever -t says, with a progress line every 30 s, and
    restores the image once the server starts."""
    target = session.path("late.img")
    started = time.monotonic()
    client = LiveClient(session.client_program, target, session.resolver_port, None,
                        extra=("-t", "1", "--server", "127.0.0.1"))
    session.clients.append(client)
    progress = r'^brantis-client: looking for session "%s"\.\.\. 30 s$' % re.escape(SESSION)
    client.wait_for_line(progress)
    check(client.running(), "the client gave up its look-up:\n%s" % "\n".join(client.seen))
    session.start_server(-1)
    status = client.finish()
    check(status == STATUS["ExitSuccess"], "exited %s, expected ExitSuccess:\n%s" % (status, "\n".join(client.seen)))
    waited = time.monotonic() - started
    lines = [line for line in client.seen if re.match(r'^brantis-client: looking for session "[^"]*"\.\.\.', line)]
    check(len(lines) <= waited / 30, "%d progress lines in %.0f s, more than one each 30 s:\n%s"
          % (len(lines), waited, "\n".join(client.seen)))
    difference = session.image.same_as(target)
    check(difference is None, difference or "")


def lookup_timeout(session):
    """--lookup-timeout bounds the look-up, in decimal seconds: a session no server answers
    for, and a look-up that cannot be sent, end with status 3 and say after how long."""
    cases = [
        ("no server", ("--server", "127.0.0.1"),
         'no server answered for session "%s" within 0.5 s; check the name' % SESSION),
        ("no route", (), 'no look-up for session "%s" could be sent within 0.5 s: Network is unreachable' % SESSION),
    ]
    for what, extra, says in cases:
        client = LiveClient(session.client_program, session.path("never.img"), session.resolver_port, 0.5,
                            extra=extra)
        session.clients.append(client)
        status = client.finish()
        check(status == STATUS["ExitNoSuchSession"], "%s: exited %s, expected ExitNoSuchSession:\n%s"
              % (what, status, "\n".join(client.seen)))
        check(any(says in line for line in client.seen), "%s: not said %r:\n%s" % (what, says, "\n".join(client.seen)))
        check(not os.path.exists(session.path("never.img")), "%s: the target was written" % what)


def run_program(arguments):
    """(exit status, standard output, standard error) of a run that serves nothing."""
    done = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def command_line(session):
    """--version as brantis-server prints its own; --help; a wrong command line exits 64 (as the
    server's does) naming the option and the value, before any look-up; a decimal time is taken."""
    status, out, err = run_program([session.server_program, "--version"])
    check(status == 0 and out.startswith("brantis-server "), "brantis-server --version: %d %r %r" % (status, out, err))
    version = out[len("brantis-server "):]
    status, out, err = run_program([session.client_program, "--version"])
    check((status, out, err) == (0, "brantis-client " + version, ""), "--version gave %d, %r, %r" % (status, out, err))
    status, out, err = run_program([session.client_program, "--help"])
    check(status == 0 and err == "" and out.startswith("usage: brantis-client "), "--help: %d %r" % (status, err))
    for named in ["--lookup-timeout SECONDS", "--version", "  64  the command line is wrong"]:
        check(named in out, "--help does not say %r" % named)
    target = session.path("never.img")
    refusals = [
        (["--start-timeout", "1,5"], '--start-timeout: "1,5" is not a number of seconds from 0 to 604800'),
        (["-t", "nan"], '--timeout: "nan" is not a number of seconds from 0.001 to 604800'),
        (["--lookup-timeout", "-1"], '--lookup-timeout: "-1" is not a number of seconds'),
        (["--stall-timeout", "inf"], '--stall-timeout: "inf" is not a number of seconds'),
        (["--busy-timeout", "1e3"], '--busy-timeout: "1e3" is not a number of seconds'),
        (["--lookup-timeout", ""], '--lookup-timeout: "" is not a number of seconds'),
        (["--bogus"], "unknown option --bogus"),
        ([], "expected SESSION and TARGET, got 1 word"),
    ]
    for options, says in refusals:
        words = [session.client_program] + options + [SESSION] + ([target] if options else [])
        status, out, err = run_program(words)
        check(status == STATUS["ExitUsage"] == 64, "%r exits with %d, not 64: %r" % (options, status, err))
        check(err.startswith("brantis-client: " + says), "%r says %r" % (options, err))
        check(out == "" and not os.path.exists(target), "%r printed %r or wrote its target" % (options, out))
    status, out, err = run_program([session.client_program, "-t", "0.5", "--start-timeout", "0.25",
                                    "--lookup-timeout", "0.2", "--server", "127.0.0.1", SESSION, target])
    check(status == STATUS["ExitNoSuchSession"] and "within 0.2 s" in err,
          "decimal times: exited %d, not with ExitNoSuchSession after 0.2 s: %r" % (status, err))


SCENARIOS = {
    "busy-target": (busy_target, SIZES),
    "unsent-lookup": (unsent_lookup, SIZES),
    "late-server": (late_server, SIZES),
    "lookup-timeout": (lookup_timeout, SIZES),
    "command-line": (command_line, SIZES),
}


if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
