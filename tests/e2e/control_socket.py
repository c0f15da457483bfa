#!/usr/bin/env python3
"""brantis-server --control-socket with brantisctl in whole sessions.

    control_socket.py SERVER CLIENT SCENARIO      (BRANTISCTL names the brantisctl to run)

Scenarios: commands (status, clients, clients --json, pause and resume, an unknown command,
multicast, stop-multicast and quit through the socket, each reply the same as standard
input's; a client restores the image the socket's multicast sends), stale-and-refused (a
socket left by a gone server is replaced, a regular file or a socket a server answers on
refuses the start; the socket goes at the exit), silent-peers (peers that connect and send
nothing fill the connections, the next one hears "busy", and the room goes on serving: a
client restores and standard input's commands answer; they are ended after their time; a
user who is neither root, the server's nor the group's is turned away, by the file's mode and
by the server). Each runs in a private network namespace of its own (scripts/netns-run).
Exit status 0 passed, 1 failed.
"""

import json
import os
import re
import socket
import stat
import subprocess
import sys
import time

# The helper module is imported from the source tree, which must stay free of caches.
sys.dont_write_bytecode = True

import session_harness  # noqa: E402
from session_harness import TIMEOUT, Failure, Server, check, wait_until  # noqa: E402

SIZES = [3_000_000, 3_000_001, 1_500_003]
# About a second and a half of multicast for the image above, so that a pause lands in it.
PACE_S = 0.0003
SLOW_WRITE_US = 500
# The server's bounds on a control connection.
CONNECTIONS = 4
CONNECTION_LIMIT_S = 5
NOBODY = 65534
STATUS = {}


def ctl(target, *words, stranger=False):
    """brantisctl's exit status, standard output and standard error; run by a user and group
    of their own (without other groups) for a stranger."""
    program = os.environ.get("BRANTISCTL")
    check(program, "BRANTISCTL does not name brantisctl")
    identity = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if stranger else {}
    done = subprocess.run([program, target] + list(words), capture_output=True, text=True, timeout=TIMEOUT,
                          **identity)
    return done.returncode, done.stdout, done.stderr


def stdin_reply(server, command, pattern):
    """The reply standard input gets: its one line."""
    server.command(command)
    return server.wait_for_line(pattern)


def same_status(through_socket, through_input):
    """Two status objects agree but for the moment they were taken and the rate then."""
    left, right = json.loads(through_socket), json.loads(through_input)
    for varying in ("time", "rate_bytes_per_second", "bytes_sent"):
        left.pop(varying, None)
        right.pop(varying, None)
    check(left == right, "status through the socket %s, through standard input %s" % (left, right))


def table_lines(server):
    """The `clients` reply on standard input as its lines."""
    server.command("clients")
    lines = [server.wait_for_line(r"^IP\s+Status\s+Information\s+Program\s+Operation\s+Waits\s+Lost$")]
    while not re.match(r"^\d+ clients?$", lines[-1].strip()):
        lines.append(server.wait_for_line(r""))
    return "".join(lines)


def start(session, auto_start, control, **options):
    return session.start_server(auto_start, options=["--control-socket", control], **options)


def commands(session):
    control = session.path("control")
    server = start(session, 0, control, packet_delay=PACE_S)
    mode = os.lstat(control).st_mode
    check(stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o660, "the control socket's mode is %o" % mode)

    # The refusals read as standard input reads them, on standard error with status 1.
    for command, pattern in (("pause", r"^pause: "), ("resume", r"^resume: "), ("bogus", r"^unknown command ")):
        expected = stdin_reply(server, command, pattern)
        status, out, err = ctl(control, command)
        check((status, out, err) == (1, "", expected),
              "brantisctl %s: %d %r %r; standard input's reply %r" % (command, status, out, err, expected))

    client = session.start_client("restored.img", name="ctl-client", write_delay_us=SLOW_WRITE_US)
    server.wait_for_line(r"Client ready \(ctl-client\)\.$")
    table = table_lines(server)
    status, out, _ = ctl(control, "clients")
    check(status == 0 and out == table, "brantisctl clients: %d %r; standard input's %r" % (status, out, table))
    expected = stdin_reply(server, "clients --json", r'^\{"clients"')
    status, out, _ = ctl(control, "clients", "--json")
    check(status == 0 and out == expected, "brantisctl clients --json: %d %r; standard input's %r"
          % (status, out, expected))
    listed = json.loads(out)
    row = table.splitlines()[1].split()
    check(listed["count"] == 1 and len(listed["clients"]) == 1, "clients --json: %s" % out)
    entry = listed["clients"][0]
    check(re.fullmatch(r"127\.0\.0\.1:\d+", entry["address"]), "the JSON address %r" % entry["address"])
    check(entry["address"] == row[0] and entry["status"] == row[1]
          and entry["program"] == "ctl-client", "the JSON row %s against the table's %s" % (entry, row))
    status, out, _ = ctl(control, "status")
    check(status == 0, "brantisctl status: %d" % status)
    same_status(out, stdin_reply(server, "status", r'^\{"bytes_sent"'))

    # The multicast of an Auto Start 0 room, started, paused and resumed through the socket.
    check(ctl(control, "multicast") == (0, "", ""), "brantisctl multicast did not answer alone")
    server.wait_for_line(r"\] Multicast Started\.$")
    check(ctl(control, "pause") == (0, "", ""), "brantisctl pause did not answer alone")
    server.wait_for_line(r"\] Multicast Paused\.$")
    status, out, _ = ctl(control, "status")
    check(status == 0 and json.loads(out)["multicast"] == "paused", "status while paused: %s" % out)
    check(ctl(control, "resume") == (0, "", ""), "brantisctl resume did not answer alone")
    server.wait_for_line(r"\] Multicast Resumed\.$")
    check(client.finish() == STATUS["ExitSuccess"], "%s; expected ExitSuccess" % client.describe())
    difference = session.image.same_as(client.target)
    check(difference is None, difference or "")
    server.wait_for_line(r"\] Multicast Stopped\.$")
    check(ctl(control, "stop-multicast") == (0, "", ""), "brantisctl stop-multicast did not answer alone")
    check(ctl(control, "quit") == (0, "", ""), "brantisctl quit did not answer alone")
    check(server.exit_status() == 0, "the server's exit status after quit")
    check(not os.path.lexists(control), "the control socket is left after the exit")
    status, _, err = ctl(control, "status")
    check(status == 69 and "no such socket" in err, "brantisctl without a server: %d %r" % (status, err))


def refused_start(session, control, expected):
    """A server whose control socket is refused: exit 65, the reason on standard error."""
    server = Server(session.server_program, session.image, 0, session.resolver_port + 1,
                    options=["--control-socket", control])
    status = server.exit_status()
    err = server.stderr.decode(errors="replace")
    check(status == 65 and expected in err, "a server with the control socket %s: exit %d, %r" % (control, status, err))
    check("Server Started." not in server.output(), "a refused server started serving")


def stale_and_refused(session):
    stale = session.path("stale")
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(stale)
    left.close()
    server = start(session, 0, stale)
    check(re.search(r"\] Replaced the stale control socket %s$" % re.escape(stale), server.output(), re.M),
          "no line about the stale socket replaced:\n%s" % server.output())
    status, out, _ = ctl(stale, "status")
    check(status == 0 and json.loads(out)["server"] == "listening", "status on the replaced socket: %d %r"
          % (status, out))

    refused_start(session, stale, "a server already answers on the control socket %s" % stale)
    regular = session.path("regular")
    with open(regular, "w") as made:
        made.write("not a socket\n")
    refused_start(session, regular, "%s exists and is not a socket" % regular)
    with open(regular) as kept:
        check(kept.read() == "not a socket\n", "the refused server changed the file at its control socket's path")

    status, out, _ = ctl(stale, "status")
    check(status == 0, "the first server no longer answers after the refused ones: %d" % status)
    server.command("quit")
    check(server.exit_status() == 0, "the server's exit status after quit")
    check(not os.path.lexists(stale), "the control socket is left after the exit")


def silent_peer(control):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(TIMEOUT)
    peer.connect(control)
    return peer


def answer_of(peer):
    chunks = []
    for _ in range(64):
        chunk = peer.recv(4096)
        if not chunk:
            return b"".join(chunks).decode()
        chunks.append(chunk)
    raise Failure("a control connection's answer did not end")


def silent_peers(session):
    control = session.path("control")
    server = start(session, 1, control, packet_delay=PACE_S)
    silent = [silent_peer(control) for _ in range(CONNECTIONS)]
    # Once the server holds them all, one more is turned away at once.
    wait_until(lambda: ctl(control, "status")[0] == 75, TIMEOUT, "the fifth control connection's turn-away")
    status, _, err = ctl(control, "status")
    check(status == 75 and "busy" in err, "brantisctl with every connection taken: %d %r" % (status, err))
    # The room serves meanwhile: a client restores, standard input answers.
    client = session.start_client("restored.img", name="beside-silent", write_delay_us=SLOW_WRITE_US)
    stdin_reply(server, "status", r'^\{"bytes_sent"')
    check(client.finish() == STATUS["ExitSuccess"], "%s; expected ExitSuccess" % client.describe())
    for peer in silent:
        answer = answer_of(peer)
        check(answer == "error: no command line came in time\n", "a silent peer's answer %r" % answer)
        peer.close()
    status, out, _ = ctl(control, "status")
    check(status == 0 and json.loads(out)["server"] == "listening", "status after the silent peers: %d" % status)

    long_line = silent_peer(control)
    long_line.sendall(b"s" * 2000 + b"\n")
    answer = answer_of(long_line)
    check(answer.startswith("error: the command line is longer"), "the answer to a long line: %r" % answer)
    long_line.close()

    if os.geteuid() != 0 or not can_become_stranger():
        print("not checked: a stranger's refusal (no other user to run brantisctl as here)")
    else:
        # The file's mode turns a stranger away; opened to everyone, the server itself does.
        os.chmod(os.path.dirname(control), 0o755)
        status, _, err = ctl(control, "status", stranger=True)
        check(status == 77 and "permission denied" in err, "a stranger at mode 0660: %d %r" % (status, err))
        os.chmod(control, 0o666)
        status, _, err = ctl(control, "status", stranger=True)
        check(status == 77 and "refused this user" in err, "a stranger at mode 0666: %d %r" % (status, err))
        server.wait_for_line(r"\] Control socket: turned away a connection of user %d, group \d+: " % NOBODY)
    server.command("quit")
    check(server.exit_status() == 0, "the server's exit status after quit")


def can_become_stranger():
    """Whether a program can be run as the stranger here (not in a namespace that lacks it)."""
    try:
        return subprocess.run(["true"], user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True,
                              timeout=TIMEOUT).returncode == 0
    except OSError:
        return False


SCENARIOS = {"commands": (commands, SIZES),
             "stale-and-refused": (stale_and_refused, SIZES),
             "silent-peers": (silent_peers, SIZES)}

if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
