#!/usr/bin/env python3
"""brantis-server's digest to expect and its off switch for the image manifest, in a private
network namespace.

expect-digest: the image digest the operator expects, given on the command line or in the
settings file: the right one (either case) serves and a client restores verified; a wrong
one, or an image whose digest cannot be had, ends the server with 65 before "Server
Started." naming both digests; a malformed one ends it with 64; --check says whether the
digest matches and exits accordingly.

no-manifest: with --no-manifest or "manifest = no" the server logs once that the manifest is
off and never logs a digest, answers the manifest's discovery as a server without it does,
and a client restores every byte and says it could not verify; --check says the manifest is
off.

block-device-once: an image on a block device is read once at start for --expect-digest and
the session, and restored verified.

stop-while-expecting: while the digest to compare is computed (terabytes of holes), a service manager is asked for
more time and never told the server is ready; SIGTERM ends the server with 0, before it serves.

usage: server_digest.py SERVER CLIENT SCENARIO
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import receiver_sessions  # noqa: E402
import session_harness  # noqa: E402
from session_harness import script_digest, PASSWORD, SESSION, TIMEOUT, Server, check  # noqa: E402

MIB = 1 << 20
STATUSES = {}
USAGE_ERROR = 64
START_REFUSED = 65



def settings_file(session, name, lines):
    path = session.path(name)
    with open(path, "w") as out:
        out.write("".join(line + "\n" for line in lines))
    return path


def state_options(session):
    return ["--state-dir", session.path("state")]


def refused_start(session, options, status, lines):
    """A server that must end with `status` before it serves, its output holding `lines`."""
    server = Server(session.server_program, session.image, 0, session.resolver_port, options=options)
    try:
        ended = server.exit_status()
        said = server.output() + server.stderr.decode(errors="replace")
        check(ended == status, "the server ended with %s, not %d:\n%s" % (ended, status, said))
        check("Server Started." not in said, "the server started:\n%s" % said)
        for line in lines:
            check(line in said, "the server did not say %r:\n%s" % (line, said))
    finally:
        server.kill()


def checked(session, options, status, lines):
    """brantis-server --check: its exit status and the lines it must print."""
    done = subprocess.run([session.server_program, "--check"] + options + [session.image.first, SESSION, PASSWORD],
                          capture_output=True, timeout=TIMEOUT, text=True)
    said = done.stdout + done.stderr
    check(done.returncode == status, "--check %s ended with %d, not %d:\n%s" % (options, done.returncode, status, said))
    for line in lines:
        check(line in said, "--check %s did not say %r:\n%s" % (options, line, said))


def expect_digest(session):
    digest = script_digest(session.image.first)
    wrong = ("1" if digest[0] == "0" else "0") + digest[1:]
    mismatch = "The image digest is %s, not the expected %s" % (digest, wrong)
    right_file = settings_file(session, "right.conf", ["expect-digest = " + digest.upper()])
    wrong_file = settings_file(session, "wrong.conf", ["expect-digest = " + wrong])

    # The right digest serves, from the command line in capitals and from the settings file.
    for options in (["--expect-digest", digest.upper()], ["--config", right_file]):
        server = session.start_server(1, options=state_options(session) + options)
        check("The image digest is the expected %s" % digest in server.output(), server.output())
        client = session.start_client("right-%d.img" % len(session.clients))
        check(client.finish() == 0, client.describe())
        check(session.image.same_as(client.target) is None, "TARGET differs from the image")
        check(client.summary().endswith("; verified, image digest %s" % digest), client.describe())
        server.command("quit")
        check(server.exit_status() == 0, server.output())
        logged = re.findall(r"Image digest: ([0-9a-f]{64})", server.output())
        check(logged == [digest], "the digest lines: %s\n%s" % (logged, server.output()))

    os.makedirs(session.path("gone"))
    unreadable = session_harness.Image(session.path("gone"), [MIB])
    os.remove(unreadable.first)
    os.symlink(session.path("nowhere"), unreadable.first)
    refusals = [
        # (what, options, image, exit status, what it says)
        ("a wrong digest", ["--expect-digest", wrong], session.image, START_REFUSED,
         ["Abort: " + mismatch, "brantis-server: the server cannot start: " + mismatch]),
        ("a wrong digest in the settings file", ["--config", wrong_file], session.image, START_REFUSED,
         [mismatch]),
        ("an image whose digest cannot be had", ["--expect-digest", digest], unreadable, START_REFUSED,
         ["Image manifest not computed: ", "The image digest cannot be had to compare with the expected %s" % digest]),
        ("a digest a digit short", ["--expect-digest", digest[1:]], session.image, USAGE_ERROR,
         ["is not 64 hexadecimal digits"]),
        ("a digest with a letter past f", ["--expect-digest=g" + digest[1:]], session.image, USAGE_ERROR,
         ["is not 64 hexadecimal digits"]),
        ("a digest without the manifest", ["--no-manifest", "--expect-digest", digest], session.image,
         USAGE_ERROR, ["--expect-digest needs the image manifest"]),
    ]
    for what, options, image, status, lines in refusals:
        session.image, kept = image, session.image
        try:
            refused_start(session, state_options(session) + options, status, lines)
        except session_harness.Failure as failure:
            raise session_harness.Failure("%s: %s" % (what, failure))
        finally:
            session.image = kept

    checked(session, state_options(session) + ["--expect-digest", digest], 0,
            ["ok: The image digest is the expected %s" % digest, "0 error(s)"])
    checked(session, state_options(session) + ["--expect-digest", wrong], START_REFUSED,
            ["error: " + mismatch, "1 error(s)", "the server would not start"])


def no_manifest(session):
    off_file = settings_file(session, "off.conf", ["manifest = no"])
    for options in (["--no-manifest"], ["--config", off_file]):
        server = session.start_server(1, options=state_options(session) + options)
        client = session.start_client("whole-%d.img" % len(session.clients))
        check(client.finish() == 0, client.describe())
        check(session.image.same_as(client.target) is None, "TARGET differs from the image")
        check("the copy could not be verified: the server has no image manifest" in client.stderr,
              client.describe())
        check(client.summary().endswith("; not verified: the server has no image manifest"), client.describe())
        server.command("status")
        status = json.loads(server.wait_for_line(r'^\{"'))
        check("image_digest" not in status, "the status reply: %s" % status)
        server.command("quit")
        check(server.exit_status() == 0, server.output())
        check(server.output().count("Image manifest off") == 1, "the log:\n%s" % server.output())
        check("Image digest:" not in server.output(), "a digest was logged:\n%s" % server.output())
        check(not os.path.exists(session.path("state")), "a manifest was cached with the manifest off")
    checked(session, ["--no-manifest"], 0, ["ok: Image manifest off: no image digest"])


def stop_while_expecting(session):
    """While five terabytes of holes are hashed for --expect-digest (far longer than this test
    takes to look) the server, run as a service, asks the service manager for more time to
    start and never says it is ready; SIGTERM ends it at once, with 0 as a stop does, never
    having served."""
    for path in [session.image.first] + [session.image.first[:-len("zev")] + str(n) for n in range(1, 5)]:
        with open(path, "ab") as image:
            image.truncate(MIB * MIB)
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(session.path("notify"))
    manager.settimeout(TIMEOUT)
    os.environ["NOTIFY_SOCKET"] = session.path("notify")
    try:
        server = Server(session.server_program, session.image, 0, session.resolver_port,
                        options=state_options(session) + ["--expect-digest", "0" * 64])
    finally:
        del os.environ["NOTIFY_SOCKET"]
    try:
        server.wait_for_line(r"\] Before serving: the image digest is had to compare with the expected 0{64}$")
        notice = manager.recv(4096).decode()
        check(notice.startswith("EXTEND_TIMEOUT_USEC=60000000\nSTATUS=Before serving: ")
              and "image blocks hashed for the expected digest" in notice, "the notification: %r" % notice)
        server.signal(signal.SIGTERM)
        ended = server.exit_status()
        said = server.output() + server.stderr.decode(errors="replace")
        check(ended == 0, "the server ended with %s:\n%s" % (ended, said))
        check("Stopped while the image digest was being had" in said, said)
        check("Server Started." not in said and "Image digest:" not in said, said)
        manager.setblocking(False)
        for _ in range(1000):
            try:
                later = manager.recv(4096).decode()
            except BlockingIOError:
                break
            check("READY=1" not in later, "the server said it was ready: %r" % later)
    finally:
        server.kill()
        manager.close()


class DeviceImage:
    """The image as the server names it: a .zev link to a block device."""

    def __init__(self, first):
        self.first = first


def bytes_read(pid):
    """What the process has read by read(2) and its kin so far, from the page cache or not."""
    with open("/proc/%d/io" % pid) as counters:
        return int(re.search(r"^rchar: (\d+)$", counters.read(), re.M).group(1))


def block_device_once(session):
    """With --expect-digest a block device, which is never cached, is read once at start: the
    session takes the manifest the comparison had. A client restores from it verified."""
    receiver_sessions.require_loop_devices()
    device = receiver_sessions.LoopDevice(session.path("backing"))
    try:
        with open(device.path, "r+b") as disk:
            disk.write(os.urandom(receiver_sessions.DEVICE_BYTES // 2))
        first = session.path("disk.zev")
        os.symlink(device.path, first)
        # The script takes the image's size from its files' sizes, which a device does not
        # have: it is given the device's bytes in a file.
        shutil.copyfile(device.path, session.path("device-bytes.zev"))
        digest = script_digest(session.path("device-bytes.zev"))
        session.image, kept = DeviceImage(first), session.image
        try:
            server = session.start_server(1, options=state_options(session) + ["--expect-digest", digest])
        finally:
            session.image = kept
        check(re.search(r"Image digest: %s " % digest, server.wait_for_line(r"Image digest: ")), server.output())
        read = bytes_read(server.process.pid)
        check(read < receiver_sessions.DEVICE_BYTES * 3 // 2,
              "%d bytes read at start from a device of %d" % (read, receiver_sessions.DEVICE_BYTES))
        client = session.start_client("from-device.img")
        check(client.finish() == 0, client.describe())
        check(client.summary().endswith("; verified, image digest %s" % digest), client.describe())
        with open(device.path, "rb") as disk, open(client.target, "rb") as copy:
            check(disk.read() == copy.read(), "the copy differs from the device")
        server.command("quit")
        check(server.exit_status() == 0, server.output())
    finally:
        device.close()


SCENARIOS = {
    "expect-digest": (expect_digest, [2 * MIB + 300, MIB + 77]),
    "no-manifest": (no_manifest, [3 * MIB + 11]),
    "stop-while-expecting": (stop_while_expecting, [10]),
    "block-device-once": (block_device_once, [10]),
}

if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUSES))
