#!/usr/bin/env python3
"""Whole sessions: brantis-server and brantis-clients on a generated multi-file image.

    whole_sessions.py SERVER CLIENT SCENARIO

Each scenario is one ctest entry and runs in a private network namespace of its own
(scripts/netns-run), with packet delay 0 and images of a few MiB. A scenario passes when every
client ends as it should (exit status, summary line, the restored or compared file) and the
server does too. Exit status 0 passed, 1 failed, 77 skipped (a tool the scenario needs is
missing).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

# The helper module is imported from the source tree, which must stay free of caches.
sys.dont_write_bytecode = True

import session_harness  # noqa: E402
from session_harness import (DATA_BYTES, PACKET_SIZE, PASSWORD, SESSION, TIMEOUT, Failure, Skip, check,  # noqa: E402
                             wait_until)

# Three files whose sizes are not multiples of the datagram's 1464 data bytes.
SIZES = [1_500_000, 1_500_001, 700_003]
# For a slow writer: more datagrams than three quarters of the client's ring of 4096 (where it
# reports Busy), so that it holds the stream; at this delay per datagram the session lasts a
# few seconds.
SLOW_SIZES = [3_000_000, 3_000_001, 1_500_003]
SLOW_WRITE_US = 500
# For a slow writer killed once a fifth of the image is on the group: three times the slow
# image, so that the fifth comes at the first hold for the slow writer and more holds follow,
# and the kill lands mid-multicast however late a loaded machine runs the test's own check
# (with the slow image the rest after the first hold went out in one burst).
KILL_SIZES = [9_000_000, 9_000_001, 4_500_003]
# A pace at which the slow image takes about a second, so that an operator's command given
# at a tenth of it lands mid-pass: unpaced, the server sends the image in milliseconds and
# the clients' socket buffers take it whole.
COMMAND_PACE_S = 0.0002
# A packet size below the announcement's 28 bytes (and above the pass end's 16): 12 image bytes
# a datagram, so the image is smaller to keep the datagram count near the others'.
SMALL_PACKET_SIZE = 20
SMALL_SIZES = [30_001, 30_002, 10_003]

STATUS = {}


def expect_restored(session, client):
    """The client ends with success, one summary line and a file that holds the image."""
    check(client.finish() == STATUS["ExitSuccess"], "%s; expected ExitSuccess" % client.describe())
    client.summary()
    difference = session.image.same_as(client.target)
    check(difference is None, difference or "")


def expect_server_exit(server, status):
    got = server.exit_status()
    check(got == status, "the server exited with %s, expected %d; output:\n%s%s"
          % (got, status, server.output(), server.stderr.decode(errors="replace")))
    server.check_output_lines()


def recasts_in(summary):
    """How many recast datagrams the summary line says arrived."""
    found = re.search(r"(\d+) recast\b", summary)
    check(found is not None, "the summary reports no recasts: %r" % summary)
    return int(found.group(1))


def lost_in(summary):
    """How many datagrams the summary line says were lost (and asked for again)."""
    found = re.search(r"(\d+) datagrams lost", summary)
    check(found is not None, "the summary reports no lost datagrams: %r" % summary)
    return int(found.group(1))


def restore_one(session):
    """One client restores the image; the negative Auto Start then ends the server with 0."""
    server = session.start_server(-1)
    client = session.start_client("restored.img")
    expect_restored(session, client)
    expect_server_exit(server, 0)


def restore_five(session):
    server = session.start_server(-5)
    clients = [session.start_client("restored-%d.img" % n, name="client-%d" % n) for n in range(5)]
    for client in clients:
        expect_restored(session, client)
    expect_server_exit(server, 0)


def client_drop(session):
    """A client that loses a share of the data datagrams is repaired by recasts."""
    server = session.start_server(-2)
    lossy = session.start_client("lossy.img", name="lossy", drop=0.05)
    plain = session.start_client("plain.img", name="plain")
    expect_restored(session, lossy)
    expect_restored(session, plain)
    check(recasts_in(lossy.summary()) > 0, "the lossy client needed no recasts: %s" % lossy.summary())
    expect_server_exit(server, 0)


def holes_after_end(session):
    """A client still missing data when the multicast ends fetches it over its connection, and
    the negative Auto Start waits for it before ending the server."""
    server = session.start_server(-2)
    # The first ready client is the one asked for instructions: it misses nothing and ends the
    # multicast while the lossy one still has holes after its recast rounds.
    first = session.start_client("first.img", name="first")

    def first_is_ready():
        return any(len(row) >= 7 and row[3] == "first" and row[1] == "Ready" for row in server.clients_table())

    wait_until(first_is_ready, TIMEOUT, "the first client's Ready")
    # Nearly every datagram lost, recasts too: the recast rounds at the pass end give up long
    # before the image is whole.
    lossy = session.start_client("lossy.img", name="lossy", drop=0.95)
    expect_restored(session, first)
    expect_restored(session, lossy)
    fetched = re.search(r"(\d+) bytes fetched over TCP", lossy.summary())
    check(fetched is not None and int(fetched.group(1)) > 0, "the lossy client fetched nothing over TCP: %s"
          % lossy.summary())
    expect_server_exit(server, 0)


def nft_drop(session):
    """Datagrams really lost on the way (an nftables rule in this namespace) are recast."""
    if shutil.which("nft") is None:
        raise Skip("nft is not installed (Debian package nftables)")
    # Every tenth packet to the group, not a random share: on loopback the server's batches
    # reach the clients' sockets whole, so the image is only some sixty packets, and a random
    # 3 % of them was now and then none at all.
    rules = ("table inet e2e_loss {\n"
             "  chain prerouting {\n"
             "    type filter hook prerouting priority -300;\n"
             "    ip daddr 239.198.10.10 meta l4proto udp numgen inc mod 10 == 3 counter drop\n"
             "  }\n"
             "}\n")
    added = subprocess.run(["nft", "-f", "-"], input=rules.encode(), capture_output=True, timeout=TIMEOUT)
    if added.returncode != 0:
        raise Skip("nftables cannot filter here: %s" % added.stderr.decode(errors="replace").strip())
    server = session.start_server(-2)
    clients = [session.start_client("restored-%d.img" % n, name="client-%d" % n) for n in range(2)]
    for client in clients:
        expect_restored(session, client)
    listed = subprocess.run(["nft", "list", "table", "inet", "e2e_loss"], capture_output=True, timeout=TIMEOUT)
    dropped = re.search(r"counter packets (\d+)", listed.stdout.decode())
    check(dropped is not None and int(dropped.group(1)) > 0, "the rule dropped nothing:\n%s" % listed.stdout.decode())
    # Every client misses the same datagrams; whichever asks first, the recasts serve both.
    check(sum(recasts_in(client.summary()) for client in clients) > 0,
          "the lost datagrams were not recast: %s" % "; ".join(client.summary() for client in clients))
    expect_server_exit(server, 0)


def validate(session):
    """Validate finds a correct copy identical and a damaged or short one different, and changes neither."""
    image = session.image

    def flip(data):
        data[SIZES[0] + 12345] ^= 0x40

    def shorten(data):
        del data[-1000:]

    image.copy_to(session.path("good.img"))
    image.copy_to(session.path("damaged.img"), flip)
    image.copy_to(session.path("short.img"), shorten)
    with open(session.path("damaged.img"), "rb") as before:
        damaged = before.read()
    server = session.start_server(-2)
    # A copy of another size differs before any data is needed: that client never becomes
    # ready, so the multicast waits for the other two only.
    short = session.start_client("short.img", name="short", validate=True)
    check(short.finish() == STATUS["ExitMismatch"], "%s; expected ExitMismatch" % short.describe())
    good = session.start_client("good.img", name="good", validate=True)
    bad = session.start_client("damaged.img", name="damaged", validate=True)
    check(good.finish() == STATUS["ExitSuccess"], good.describe())
    good.summary()
    check(bad.finish() == STATUS["ExitMismatch"], "%s; expected ExitMismatch" % bad.describe())
    bad.summary()
    check(image.same_as(session.path("good.img")) is None, "Validate changed the good copy")
    with open(session.path("damaged.img"), "rb") as after:
        check(after.read() == damaged, "Validate changed the damaged copy")
    expect_server_exit(server, 0)


def busy_client(session):
    """A slow writer reports Busy and holds the stream, then releases it; both clients finish."""
    server = session.start_server(-2)
    slow = session.start_client("slow.img", name="slow-writer", write_delay_us=SLOW_WRITE_US)
    plain = session.start_client("plain.img", name="plain")

    def slow_client_waited():
        for row in server.clients_table():
            if len(row) >= 7 and row[3] == "slow-writer" and row[5] not in ("-", "0"):
                return True
        check(slow.process.poll() is None, "the slow writer ended before it reported Busy")
        return False

    wait_until(slow_client_waited, TIMEOUT, "a Busy report of the slow writer")
    expect_restored(session, slow)
    expect_restored(session, plain)
    # Had the stream gone on regardless, the writer's ring (4096 datagrams) would have
    # overflowed by about a thousand datagrams, each one asked for again.
    overflow = (len(session.image) + DATA_BYTES - 1) // DATA_BYTES - 4096
    check(lost_in(slow.summary()) < overflow // 2, "the stream did not wait for the slow writer: %s" % slow.summary())
    expect_server_exit(server, 0)


def killed_client(session):
    """A client killed in the middle of the transfer costs only itself."""
    server = session.start_server(-3)
    kill_one_of_three(session, server, "victim")


def kill_one_of_three(session, server, victim_name):
    """Starts two clients that keep going and a slow one killed once a fifth of the image is on
    the group; the two must restore the image and the server, under Auto Start -3, exit 0."""
    listener = session.listen_to_group()
    keepers = [session.start_client("kept-%d.img" % n, name="kept-%d" % n) for n in range(2)]
    victim = session.start_client("victim.img", name=victim_name, write_delay_us=SLOW_WRITE_US)
    wait_until(lambda: listener.highest() >= len(session.image) // 5, TIMEOUT, "a fifth of the image on the group")
    check(listener.highest() < len(session.image), "the image was sent to its end before the kill")
    victim.process.kill()
    check(victim.finish() == -9, "the victim was not killed: %s" % victim.describe())
    for client in keepers:
        expect_restored(session, client)
    expect_server_exit(server, 0)


def left_client_verdict(session):
    """A ready client killed mid-multicast is named by the verdict, with where the stream was, in
    the log and the event of the end; the others are counted as the ones it completed to, the
    server logs who became ready and who left, and a negative Auto Start still exits 0."""
    events_path = session.path("events.jsonl")
    server = session.start_server(-3, packet_delay=COMMAND_PACE_S, options=("--events", events_path))
    kill_one_of_three(session, server, "client-victim")
    log = "".join(server.seen)
    for name in ("kept-0", "kept-1", "client-victim"):
        check(re.search(r"\] (?:::ffff:)?127\.0\.0\.1/\d+: Client ready \(%s\)\.$" % name, log, re.M),
              "no line says that %s became ready:\n%s" % (name, log))
    left = re.search(r"\] (?:::ffff:)?127\.0\.0\.1/\d+: Ready client left during the multicast at (\d+) % \(client-victim\)\.$",
                     log, re.M)
    check(left is not None, "no line says that the victim left:\n%s" % log)
    percent = int(left.group(1))
    check(percent < 100, "the victim left at %d %%, after the end" % percent)
    verdict = re.search(r"\] Multicast completed: .* to 2 of 3 clients in [0-9:]+ \([0-9.]+ MiB/s\); "
                        r"1 left before the end: 127\.0\.0\.1 \(client-victim\) at (\d+) %\.$", log, re.M)
    check(verdict is not None, "the verdict does not count and name who left:\n%s" % log)
    check(int(verdict.group(1)) == percent, "the verdict and the line of the leave disagree:\n%s" % log)
    with open(events_path, encoding="utf-8") as lines:
        ended = [event for event in map(json.loads, lines) if event["event"] == "multicast_ended"]
    check(len(ended) == 1, "not one multicast_ended event: %s" % ended)
    end = ended[0]
    check((end["verdict"], end["clients_ready"], end["clients_stayed"], end["clients_left"]) == ("completed", 3, 2, 1),
          "the end's event has the wrong counts: %s" % end)
    check(len(end["left"]) == 1 and end["left"][0]["program"] == "client-victim" and
          end["left"][0]["percent"] == percent and end["left"][0]["address"].startswith("127.0.0.1:"),
          "the end's event does not name the victim: %s" % end)
    check(re.search(r" to 2 of 3 clients in .*; 1 left before the end: 127\.0\.0\.1 \(client-victim\) at %d %%\.$"
                    % percent, end["summary"]), "the end's summary: %s" % end)


def stop_multicast(session):
    """The operator stops the multicast mid-transfer: the clients are told result 1, say so and
    fail, and the negative Auto Start ends the server with status 1."""
    server = session.start_server(-2, packet_delay=COMMAND_PACE_S)
    listener = session.listen_to_group()
    clients = [session.start_client("stopped-%d.img" % n, name="stopped-%d" % n, write_delay_us=SLOW_WRITE_US)
               for n in range(2)]
    wait_until(lambda: listener.highest() >= len(session.image) // 5, TIMEOUT, "a fifth of the image on the group")
    check(listener.highest() < len(session.image), "the image was sent to its end before the stop")
    server.command("stop-multicast")
    for client in clients:
        check(client.finish() == STATUS["ExitMulticastFailed"], "%s; expected ExitMulticastFailed" % client.describe())
        check(re.search(r"result 1\b", client.stderr), "client %s does not say why it failed:\n%s"
              % (client.name, client.stderr))
        check(session.image.same_as(client.target) is not None, "client %s holds the whole image" % client.name)
    expect_server_exit(server, 1)
    check(any(line.endswith("] Multicast Stopped.\n") for line in server.seen), "the server did not log the stop")


def small_packets(session):
    """At a packet size of 20 the announcement is longer than a data datagram: both clients still
    take every datagram whole, and the multicast alone brings them the image."""
    default_size = session_harness.PACKET_SIZE
    session_harness.PACKET_SIZE = SMALL_PACKET_SIZE
    try:
        server = session.start_server(-2)
    finally:
        session_harness.PACKET_SIZE = default_size
    clients = [session.start_client("small-%d.img" % n, name="small-%d" % n) for n in range(2)]
    for client in clients:
        expect_restored(session, client)
        check("packet size %d" % SMALL_PACKET_SIZE in client.stderr,
              "client %s did not take the session's packet size:\n%s" % (client.name, client.stderr))
        fetched = re.search(r"(\d+) bytes fetched over TCP", client.summary())
        check(fetched is not None and int(fetched.group(1)) == 0,
              "client %s needed the control connection: %s" % (client.name, client.summary()))
    expect_server_exit(server, 0)


def auto_start_exit(session):
    """A positive Auto Start goes on serving after the multicast; a negative one ends the process."""
    server = session.start_server(1)
    client = session.start_client("first.img", name="first")
    expect_restored(session, client)
    server.wait_for_line(r"\] Multicast Stopped\.$")
    # Still serving: the resolver answers, and the process has not exited.
    session.look_up()
    check(server.process.poll() is None, "a positive Auto Start ended the server")
    server.command("quit")
    expect_server_exit(server, 0)

    server = session.start_server(-1)
    client = session.start_client("second.img", name="second")
    expect_restored(session, client)
    expect_server_exit(server, 0)


def pause_resume(session):
    """While paused no new image data goes out, though no client holds the stream; after the
    resume the image is completed."""
    server = session.start_server(-1, packet_delay=COMMAND_PACE_S)
    listener = session.listen_to_group()
    client = session.start_client("paused.img", name="paused", write_delay_us=SLOW_WRITE_US)
    wait_until(lambda: listener.highest() >= len(session.image) // 10, TIMEOUT, "a tenth of the image on the group")
    server.command("pause")
    server.wait_for_line(r"\] Multicast Paused\.$")

    def client_not_busy():
        rows = [row for row in server.clients_table() if len(row) >= 7 and row[3] == "paused"]
        check(rows, "the paused client is gone")
        return rows[0][1] == "Ready"

    # The slow writer catches up and reports Not busy: from then on only the pause holds the
    # stream. Datagrams already on their way arrive first; then the highest position stands.
    wait_until(client_not_busy, TIMEOUT, "the client's Not busy report")
    time.sleep(0.3)
    held = listener.highest()
    check(held < len(session.image), "the image was sent to its end before the pause")
    time.sleep(1.0)
    check(listener.highest() == held, "image data beyond %d went out while paused (up to %d)"
          % (held, listener.highest()))
    check(client_not_busy() and client.process.poll() is None, "the client changed while the multicast was paused")
    server.command("resume")
    server.wait_for_line(r"\] Multicast Resumed\.$")
    expect_restored(session, client)
    check(listener.highest() > held, "no data went out after the resume")
    expect_server_exit(server, 0)


def image_changed_mid_send(session, change, file_index, what):
    """Another program changes a file of the image while the multicast sends it: the server
    logs the file and what happened to it and ends the multicast with result 64, every client
    fails with ExitMulticastFailed, and the negative Auto Start ends the server with 1."""
    server = session.start_server(-2, packet_delay=COMMAND_PACE_S)
    listener = session.listen_to_group()
    clients = [session.start_client("changed-%d.img" % n, name="changed-%d" % n, write_delay_us=SLOW_WRITE_US)
               for n in range(2)]
    wait_until(lambda: listener.highest() >= len(session.image) // 5, TIMEOUT, "a fifth of the image on the group")
    check(listener.highest() < len(session.image), "the image was sent to its end before the change")
    change(session.image.files[file_index])
    for client in clients:
        check(client.finish() == STATUS["ExitMulticastFailed"], "%s; expected ExitMulticastFailed" % client.describe())
        check(re.search(r"result 64\b", client.stderr), "client %s does not say why it failed:\n%s"
              % (client.name, client.stderr))
    expect_server_exit(server, 1)
    named = "Image file %s changed during the multicast (%s)" % (session.image.files[file_index], what)
    check(any(named in line for line in server.seen), "the server did not log %r:\n%s" % (named, server.output()))


def rewritten_image(session):
    """The first mebibyte of the first file rewritten in place, as an imaging tool would."""
    def rewrite(path):
        with open(path, "r+b") as image:
            image.write(bytes(1 << 20))
    image_changed_mid_send(session, rewrite, 0, "it was written to")


def cut_image(session):
    """The last file cut to half its size before the multicast reaches it."""
    def cut(path):
        os.truncate(path, os.path.getsize(path) // 2)
    image_changed_mid_send(session, cut, len(session.image.files) - 1, "it was cut short")


def start_refusals(session):
    """brantis-server refuses, before it serves, an image with nothing to image, a present
    continuation file it cannot read, and packet sizes no receiver can use: it says why on
    standard error and in its log, and exits 65."""
    folder = session.folder
    first = session.image.first

    def write(path, size):
        with open(path, "wb") as out:
            out.write(bytes(size))

    def empty_image():
        path = os.path.join(folder, "empty.zev")
        write(path, 0)
        return path

    def folder_continuation():
        path = os.path.join(folder, "withfolder.zev")
        write(path, 1000)
        os.mkdir(os.path.join(folder, "withfolder.1"))
        write(os.path.join(folder, "withfolder.2"), 1000)
        return path

    def unreadable_continuation():
        path = os.path.join(folder, "locked.zev")
        write(path, 1000)
        write(os.path.join(folder, "locked.1"), 1000)
        os.chmod(os.path.join(folder, "locked.1"), 0)
        return path

    def reader_who_cannot_read(path):
        """The command prefix of a server that cannot read path: none when this process cannot
        either; as nobody when this process can (root, also root of a user namespace) and
        nobody can be become; None when no such reader can be had here."""
        try:
            open(path, "rb").close()
        except PermissionError:
            return []
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            return None
        nobody = [setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        # The folder must be reachable (the files are written readable by all but this one).
        os.chmod(folder, 0o755)
        def runs(command):
            return subprocess.run(nobody + command, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=TIMEOUT).returncode == 0
        return nobody if runs(["true"]) and not runs(["cat", path]) else None

    cases = [
        ("an empty image", empty_image, PACKET_SIZE, [], r"Image \S*empty\.zev holds no bytes: nothing to image\."),
        ("a folder as continuation", folder_continuation, PACKET_SIZE, [],
         r"Image file \S*withfolder\.1 cannot be read \(it is a folder\)\."),
        ("an unreadable continuation", unreadable_continuation, PACKET_SIZE, None,
         r"Image file \S*locked\.1 cannot be read \(no permission to read it\)\."),
        ("packet size 8", lambda: first, 8, [], r"Packet size 8 cannot be used: .*65507"),
        ("packet size 65508", lambda: first, 65508, [], r"Packet size 65508 cannot be used: .*65507"),
    ]
    for what, make, packet_size, prefix, reason in cases:
        image = make()
        if prefix is None:
            prefix = reader_who_cannot_read(os.path.join(folder, "locked.1"))
            if prefix is None:
                print("%s: not tried, no reader that cannot read it can be had here" % what)
                continue
        arguments = prefix + [session.server_program, image, SESSION, PASSWORD, "-1", str(packet_size), "0", "", "0",
                              "0", str(session.resolver_port)]
        try:
            done = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the server did not exit, it served" % what)
        output = done.stdout.decode(errors="replace")
        errors = done.stderr.decode(errors="replace")
        check(done.returncode == 65, "%s: the server exited with %d, expected 65; output:\n%s%s"
              % (what, done.returncode, output, errors))
        check(re.search(r"the server cannot start: " + reason, errors), "%s: standard error does not say why:\n%s"
              % (what, errors))
        check(re.search(r"\] Abort: " + reason, output), "%s: the log does not say why:\n%s" % (what, output))
        check("Server Started." not in output, "%s: the server started:\n%s" % (what, output))


SCENARIOS = {
    "restore-one": (restore_one, SIZES),
    "restore-five": (restore_five, SIZES),
    "client-drop": (client_drop, SIZES),
    "holes-after-end": (holes_after_end, SIZES),
    "nft-drop": (nft_drop, SIZES),
    "validate": (validate, SIZES),
    "busy-client": (busy_client, SLOW_SIZES),
    "killed-client": (killed_client, KILL_SIZES),
    "left-client-verdict": (left_client_verdict, SLOW_SIZES),
    "stop-multicast": (stop_multicast, SLOW_SIZES),
    "small-packets": (small_packets, SMALL_SIZES),
    "auto-start-exit": (auto_start_exit, SIZES),
    "pause-resume": (pause_resume, SLOW_SIZES),
    "rewritten-image": (rewritten_image, SLOW_SIZES),
    "cut-image": (cut_image, SLOW_SIZES),
    "start-refusals": (start_refusals, SIZES),
}


if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
