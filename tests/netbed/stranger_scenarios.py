"""Strangers on the control port: connections that never authenticate (idle, dribbling a
byte a second, too many from one address), password guessing, a captured digest replayed
from the victim's own address and port, and connections that keep a server with a negative
Auto Start from exiting. Each time a real client must still be served, and the server must
say what it refused without ever showing a digest.

Each scenario runs on loopback inside the private namespace it is given; the strangers come
from addresses of their own in 127.0.0.0/8 (all of it is loopback), the real clients from
127.0.0.1. Every wait is bounded, every loop counts, and every child process and socket is
gone when its scenario ends.
"""

import os
import resource
import secrets
import socket
import struct
import tempfile
import threading
import time

from scenario import Scenario
from session_harness import TIMEOUT, Failure, Image, Skip, check, require_private_namespace, wait_until
import raw_peer
from stress_support import Children, StressClient, StressServer, expect_restored, port_of

SESSION = "stranger-Lab"
PASSWORD = "sg-Pw 5e02"
RESOLVER_PORT = 31527
STARTED = r"\] Server Started\.$"
SIZES = [2_000_000, 1_000_001]
# The server's bound on authenticating, and how long past it a stranger may still be seen.
AUTHENTICATION_LIMIT = 10.0
CLOSE_SLACK = 10.0
# The common soft limit the server is started with, so that it must raise its own.
COMMON_SOFT_LIMIT = 1024
OWN_DESCRIPTORS = 4096
# Lines about strangers are spaced five seconds apart (per kind, or per address for refusals).
LINE_ALLOWANCE = 12


class Workspace:
    """A scenario's folder, image, children and sockets, all gone at the end."""

    def __init__(self):
        self.directory = tempfile.TemporaryDirectory(prefix="brantis-stranger-")
        self.folder = self.directory.name
        self.image = Image(self.folder, SIZES)
        self.children = Children()
        self.sockets = []

    def __enter__(self):
        require_private_namespace()
        return self

    def __exit__(self, *_):
        for connection in self.sockets:
            connection.close()
        self.children.end()
        self.directory.cleanup()
        return False

    def server(self, programs, auto_start):
        """brantis-server started with the common soft descriptor limit, as a login shell gives it."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = min(soft, COMMON_SOFT_LIMIT)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        try:
            server = self.children.add(StressServer(programs.server, self.image.first, SESSION, PASSWORD, auto_start,
                                                    resolver_port=RESOLVER_PORT))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        server.wait_for_line(STARTED)
        return server

    def client(self, programs, name, server="127.0.0.1", extra=()):
        return self.children.add(StressClient(programs.client, SESSION, os.path.join(self.folder, name + ".img"),
                                              RESOLVER_PORT, PASSWORD, name, folder=self.folder, server=server,
                                              extra=extra))

    def connect(self, tcp_port, source, source_port=0, reuse=False):
        """A raw TCP connection from source/source_port that sends nothing."""
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(connection)
        if reuse:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        connection.settimeout(5.0)
        connection.bind((source, source_port))
        connection.connect(("127.0.0.1", tcp_port))
        # Looked at without waiting from here on (see ended).
        connection.setblocking(False)
        return connection


class BoundConnection(raw_peer.Connection):
    """A control connection from a chosen address and port, which may be one that a closed
    connection used a moment ago."""

    def __init__(self, port, source, source_port):  # pylint: disable=super-init-not-called
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.settimeout(10.0)
        try:
            self.socket.bind((source, source_port))
            self.socket.connect(("127.0.0.1", port))
        except OSError:
            self.socket.close()
            raise
        self.reader = raw_peer.MessageReader()
        self.queued = []
        self.received = bytearray()
        self.closed = False


def ended(connection):
    """True once the server has closed the connection (one made by Workspace.connect)."""
    try:
        return connection.recv(64, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def raise_own_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise Skip("the hard descriptor limit %d is below the %d this scenario needs" % (hard, needed))
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def lines_with(server, text, since=0):
    return [line for line in server.output(since).splitlines() if text in line]


# ---- connections that never authenticate ----------------------------------------------------

IDLE = 1100
IDLE_SOURCES = 100
DRIBBLERS = 200
DRIBBLE_SOURCES = 20
CROWDED_SOURCE = "127.0.3.1"
CROWDED = 24
CROWDED_KEPT = 16


def held(server, expected):
    """Waits, a few seconds at most, until the server's clients table counts `expected`
    connections: the kernel completes the connections before the server accepts them."""
    listed = None
    for _ in range(20):
        _, listed = server.clients_table()
        if listed == expected:
            return
        time.sleep(0.25)
    raise Failure("the server holds %d connections, not the %d it was given" % (listed, expected))


class Dribble:
    """Sends one byte a second on every connection (the first announces a 40-byte message that
    never ends) until each has been closed or the rounds run out."""

    def __init__(self, connections, rounds):
        self.connections = connections
        self.rounds = rounds
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        sent = set()
        for _ in range(self.rounds):
            for connection in self.connections:
                if ended(connection):
                    continue
                try:
                    connection.send(b"x" if connection in sent else bytes([40]), socket.MSG_DONTWAIT)
                    sent.add(connection)
                except OSError:
                    pass
            if self.stopping.wait(1.0):
                return

    def close(self):
        self.stopping.set()
        self.thread.join(TIMEOUT)


def idle_connections(programs):
    """1,100 idle connections from 100 addresses, 200 dribbling from 20 more, and 24 from one
    address: the server, started with the common soft limit of 1024 descriptors, takes them all
    but the 8 beyond the per-address cap, serves a real client meanwhile, and closes every one
    of them once its bound on authenticating has passed, in a few log lines."""
    raise_own_limit(OWN_DESCRIPTORS)
    with Workspace() as work:
        server = work.server(programs, 1)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        started = time.monotonic()
        idle = [work.connect(tcp_port, "127.0.1.%d" % (1 + number % IDLE_SOURCES)) for number in range(IDLE)]
        dribbling = [work.connect(tcp_port, "127.0.2.%d" % (1 + number % DRIBBLE_SOURCES))
                     for number in range(DRIBBLERS)]
        dribble = work.children.closing(Dribble(dribbling, int(AUTHENTICATION_LIMIT + 2 * CLOSE_SLACK)))
        dribble.start()
        held(server, IDLE + DRIBBLERS)
        crowded = [work.connect(tcp_port, CROWDED_SOURCE) for _ in range(CROWDED)]
        wait_until(lambda: sum(1 for connection in crowded if ended(connection)) == CROWDED - CROWDED_KEPT, 10.0,
                   "the connections from %s beyond %d closed at accept" % (CROWDED_SOURCE, CROWDED_KEPT))
        held(server, IDLE + DRIBBLERS + CROWDED_KEPT)
        client = work.client(programs, "stranger-served")
        expect_restored(client, work.image)
        wait_until(lambda: all(ended(connection) for connection in idle + dribbling + crowded),
                   AUTHENTICATION_LIMIT + CLOSE_SLACK - (time.monotonic() - started),
                   "every connection that never authenticated closed within %.0f s of its accept"
                   % (AUTHENTICATION_LIMIT + CLOSE_SLACK))
        closed_after = time.monotonic() - started
        dribble.close()

        shortage = lines_with(server, "Incoming client connection failed with error")
        check(not shortage, "the server ran out of descriptors: %s" % shortage[:3])
        late = lines_with(server, "Closing the connection: not authenticated within 10 s")
        capped = lines_with(server, "Connection closed at once: %d connections from this address have not "
                                    "authenticated" % CROWDED_KEPT)
        check(late, "no log line for the connections closed for not authenticating")
        check(capped, "no log line for the connections closed at accept")
        check(len(late) + len(capped) <= LINE_ALLOWANCE, "%d log lines for the strangers:\n%s"
              % (len(late) + len(capped), "\n".join((late + capped)[:20])))
        server.command("quit")
        status = server.exit_status()
        check(status == 0, "the server exited with %s after quit" % status)
        # The clients table lists the strangers' addresses, which the common line check does not know.
        check(PASSWORD not in server.output(), "the password appears in the server's output")
        return ("%d idle from %d addresses, %d dribbling, %d from one address (%d closed at accept); client "
                "served; all closed %.1f s after the first connect; %d log lines"
                % (IDLE, IDLE_SOURCES, DRIBBLERS, CROWDED, CROWDED - CROWDED_KEPT, closed_after,
                   len(late) + len(capped)))


# ---- connections reset at once --------------------------------------------------------------

RESETTER = "127.0.7.1"
RESETS = 2000
DROP_LINE = "Dropping client due to error: -1. (104)"


def resets(programs):
    """2,000 connections from one address, each reset as soon as it is made, without a byte sent:
    the server logs a few lines for them, not one each, and still serves a real client."""
    with Workspace() as work:
        server = work.server(programs, 1)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        before = server.line_count()
        started = time.monotonic()
        refused = 0
        for _ in range(RESETS):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                connection.settimeout(5.0)
                connection.bind((RESETTER, 0))
                connection.connect(("127.0.0.1", tcp_port))
                # Seen by the server once it has accepted: a reset before that costs it nothing.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                refused += 1
            finally:
                connection.close()
        spent = time.monotonic() - started
        client = work.client(programs, "stranger-after-resets")
        expect_restored(client, work.image)
        drops = lines_with(server, DROP_LINE, before)
        log_bytes = sum(len(line) + 1 for line in drops)
        check(drops, "no log line for the connections reset")
        check(len(drops) <= LINE_ALLOWANCE, "%d log lines for %d connections reset from one address:\n%s"
              % (len(drops), RESETS, "\n".join(drops[:20])))
        server.command("quit")
        status = server.exit_status()
        check(status == 0, "the server exited with %s after quit" % status)
        return ("%d connections reset from one address in %.2f s (%d not made); %d drop lines, %d bytes; client "
                "served" % (RESETS, spent, refused, len(drops), log_bytes))


# ---- password guessing and replay ---------------------------------------------------------

GUESSER = "127.0.4.1"
GUESSES = 2000
VICTIM = "127.0.5.1"


def authentications(tcp_port, work, source, signatures):
    """One connection from source: the session information, then the authentications, all
    sent at once; their status codes."""
    connection = raw_peer.Connection(tcp_port, source)
    work.sockets.append(connection.socket)
    connection.send(raw_peer.session_info_request(SESSION))
    kind, _ = connection.message(10.0) or (None, None)
    check(kind == raw_peer.SESSION_INFO, "the session information request was answered with %s" % kind)
    connection.send(raw_peer.ACKNOWLEDGE + b"".join(raw_peer.authenticate(signature, "guess")
                                                    for signature in signatures))
    return [connection.status() for _ in signatures], connection


def passwords(programs):
    """2,000 wrong digests on one connection, then the right one, are all refused; so is the
    right one on a new connection from the guesser's address, while a real client from another
    address gets in. A captured digest sent from the victim's own address and port after it left
    is refused, and the victim, back on a new port, gets in. The refusals are logged, spaced,
    with the address, and no digest is logged."""
    with Workspace() as work:
        server = work.server(programs, 1)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        before = server.line_count()

        guesses = [secrets.token_bytes(16) for _ in range(GUESSES)]
        started = time.monotonic()
        codes, guessing = authentications(tcp_port, work, GUESSER, guesses)
        spent = time.monotonic() - started
        check(codes == [raw_peer.REFUSED] * GUESSES, "wrong digests were answered with %s"
              % sorted(set(codes) - {raw_peer.REFUSED}))
        guessing.send(raw_peer.authenticate(guessing.own_digest(PASSWORD), "guess"))
        check(guessing.status() == raw_peer.REFUSED, "after %d wrong digests the right one was accepted" % GUESSES)
        again = raw_peer.Connection(tcp_port, GUESSER)
        work.sockets.append(again.socket)
        again.send(raw_peer.session_info_request(SESSION))
        check((again.message(10.0) or (None,))[0] == raw_peer.SESSION_INFO, "no session information")
        again.send(raw_peer.authenticate(again.own_digest(PASSWORD), "guess"))
        check(again.status() == raw_peer.REFUSED, "a new connection from the guesser's address got in at once")

        owner = BoundConnection(tcp_port, VICTIM, 0)
        work.sockets.append(owner.socket)
        victim_port = owner.local[1]
        captured = owner.own_digest(PASSWORD)
        check(owner.join(SESSION, PASSWORD, "victim") == raw_peer.ACCEPTED, "the victim's own digest was refused")
        # The victim leaves with a reset, so that its address and port are free at once.
        owner.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        owner.close()
        thief = None
        for _ in range(50):
            try:
                thief = BoundConnection(tcp_port, VICTIM, victim_port)
                break
            except OSError:
                time.sleep(0.1)
        check(thief is not None, "the victim's address and port could not be taken again")
        work.sockets.append(thief.socket)
        check(thief.join(SESSION, PASSWORD, "thief", captured) == raw_peer.REFUSED,
              "the captured digest replayed from the victim's address and port was accepted")
        back = raw_peer.Connection(tcp_port, VICTIM)
        work.sockets.append(back.socket)
        check(back.join(SESSION, PASSWORD, "victim") == raw_peer.ACCEPTED,
              "the victim back on a new port was refused")

        client = work.client(programs, "stranger-member")
        expect_restored(client, work.image)

        refusals = lines_with(server, "Authentication refused", before)
        from_guesser = [line for line in refusals if "%s/" % GUESSER in line]
        replayed = [line for line in refusals if "%s/%d" % (VICTIM, victim_port) in line]
        check(from_guesser, "no log line for the guesser's refusals")
        check(len(from_guesser) <= LINE_ALLOWANCE, "%d log lines for %d refusals from one address:\n%s"
              % (len(from_guesser), GUESSES + 2, "\n".join(from_guesser[:20])))
        check(replayed, "no log line for the replayed digest")
        output = server.output()
        for digest in guesses[:200] + [captured]:
            check(digest.hex() not in output.lower(), "a digest appears in the server's output")
        server.command("quit")
        status = server.exit_status()
        check(status == 0, "the server exited with %s after quit" % status)
        server.check_lines(PASSWORD)
        return ("%d wrong digests in %.2f s, then the right one refused, %d log lines; replay from the victim's "
                "address and port refused" % (GUESSES, spent, len(from_guesser)))


# ---- the exit under a negative Auto Start -------------------------------------------------

EXIT_LIMIT = 30.0


def auto_start_exit(programs):
    """With Auto Start -1 the server exits once the multicast's one client has left, while a
    connection that authenticated but never became ready, and one that never sent a byte, are
    still open."""
    with Workspace() as work:
        server = work.server(programs, -1)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        onlooker = raw_peer.Connection(tcp_port, "127.0.6.1")
        work.sockets.append(onlooker.socket)
        check(onlooker.join(SESSION, PASSWORD, "onlooker") == raw_peer.ACCEPTED, "the onlooker was refused")
        work.connect(tcp_port, "127.0.6.2")
        client = work.client(programs, "stranger-only-member")
        expect_restored(client, work.image)
        finished = time.monotonic()
        status = server.exit_status(EXIT_LIMIT)
        waited = time.monotonic() - finished
        check(status == 0, "the server exited with %s" % status)
        waits = lines_with(server, "Waiting up to")
        check(all("for 1 connected" in line or "for 0 connected" in line for line in waits),
              "the server waited for clients that took no part: %s" % waits)
        return "exited %.1f s after its client had finished; %s" % (waited, waits[0].split("] ", 1)[1] if waits
                                                                  else "no wait")


SCENARIOS = [
    Scenario("stranger-idle-connections", IDLE + DRIBBLERS + CROWDED + 1,
             "1,100 idle, 200 dribbling, 24 from one address", True, idle_connections),
    Scenario("stranger-resets", 2, "2,000 connections reset from one address", True, resets),
    Scenario("stranger-passwords", 4, "2,000 wrong digests, a replayed digest", True, passwords),
    Scenario("stranger-auto-start-exit", 3, "an onlooker and a silent connection under Auto Start -1", True,
             auto_start_exit),
]
