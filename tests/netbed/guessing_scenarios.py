"""Password guessing spread over many source addresses: guessers on 256 or 4,096 addresses of
127.10.0.0/16 (all of 127.0.0.0/8 is loopback) keep a wrong digest in flight on every one of
their connections, as fast as the server answers, while a real brantis-client with the right
password joins. The server must check at most its budget of digests a second, however many
addresses the guesses come from, say so in its warning line, and let the client in within the
client's own reply limit (5 s against 256 addresses, the default 30 s against 4,096), also
when the client's address is inside the guessers' /24.

"Checked" is counted on the server's side, from the warning lines, which give the digests
checked in each window. Each scenario runs inside the private namespace it is given; every loop
is bounded by a deadline and every socket and child is gone when it ends.
"""

import re
import secrets
import selectors
import socket
import subprocess
import threading
import time

from scenario import Scenario
from session_harness import TIMEOUT, check
import raw_peer
from stranger_scenarios import RESOLVER_PORT, SESSION, Workspace, raise_own_limit
from stress_support import expect_restored, port_of

# The server's budget of checks and what may go over it: the burst after a quiet time and the
# attempts held when the guessing stops, all of which may still be checked.
CHECKS_PER_SECOND = 100
CHECK_BURST = 10
OVER_BUDGET = CHECK_BURST + 64
# Guessing alone before the client starts, so that at least one window has been reported.
ALONE = 6.0
WINDOW = 5.0
WARNING = re.compile(r"Password guesses from (\d+) addresses in the last (\d+) s: checking at most (\d+) a "
                     r"second \((\d+) checked, (\d+) refused unchecked\)\.")
DIGESTS = [secrets.token_bytes(16) for _ in range(256)]


def guess(number):
    return raw_peer.authenticate(DIGESTS[number % len(DIGESTS)], "guess")


class Guessers:
    """Connections from rotated source addresses, each with one wrong digest in flight: a reply
    sends the next one, a closed connection is made again from the next address. One thread,
    one selector, bounded by its deadline."""

    def __init__(self, tcp_port, sources, connections, deadline):
        self.tcp_port = tcp_port
        self.sources = sources
        self.connections = connections
        self.deadline = deadline
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.next_source = 0
        self.sent = 0
        self.replies = 0
        self.made = 0
        self.failed = 0

    def start(self):
        self.thread.start()

    def close(self):
        """Stops the guessing and closes every connection; a second call does nothing."""
        if self.stopping.is_set():
            return
        self.stopping.set()
        self.thread.join(TIMEOUT)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()

    def _open(self):
        source = self.sources[self.next_source % len(self.sources)]
        self.next_source += 1
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        try:
            connection.bind((source, 0))
            connection.connect_ex(("127.0.0.1", self.tcp_port))
        except OSError:
            connection.close()
            self.failed += 1
            return
        self.made += 1
        self.selector.register(connection, selectors.EVENT_WRITE, bytearray())

    def _drop(self, connection):
        self.selector.unregister(connection)
        connection.close()

    def _send(self, connection):
        try:
            connection.send(guess(self.sent))
            self.sent += 1
        except OSError:
            self._drop(connection)
            self._open()

    def _run(self):
        for _ in range(self.connections):
            self._open()
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            for key, events in self.selector.select(0.05):
                connection = key.fileobj
                if events & selectors.EVENT_WRITE:
                    # Connected (or failed, which the send finds out).
                    self.selector.modify(connection, selectors.EVENT_READ, key.data)
                    self._send(connection)
                    continue
                try:
                    data = connection.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._drop(connection)
                    self._open()
                    continue
                pending = key.data
                pending += data
                whole = len(pending) // 2
                del pending[:whole * 2]
                self.replies += whole
                for _ in range(whole):
                    self._send(connection)


def loopback_source(address):
    """Makes the client's connections to `address` leave from it, not from 127.0.0.1."""
    subprocess.run(["ip", "route", "replace", "local", address + "/32", "dev", "lo", "src", address, "table",
                    "local"], check=True, timeout=TIMEOUT)


def warnings(server, since):
    return [tuple(int(group) for group in match.groups()) for match in
            (WARNING.search(line) for line in server.output(since).splitlines()) if match]


def guessing(addresses, connections, client_source, reply_limit):
    def run(programs):
        raise_own_limit(2 * connections + 1024)
        sources = ["127.10.%d.%d" % (number // 256, number % 256) for number in range(addresses + 1)]
        sources = [source for source in sources if source != client_source][:addresses]
        with Workspace() as work:
            server = work.server(programs, 1)
            tcp_port = port_of(RESOLVER_PORT, SESSION)
            before = server.line_count()
            if client_source != "127.0.0.1":
                loopback_source(client_source)
            started = time.monotonic()
            guessers = work.children.closing(Guessers(tcp_port, sources, connections, started + ALONE + 60.0))
            guessers.start()
            time.sleep(ALONE)
            joined = time.monotonic()
            # Its reply limit is the bound it must get in by: a reply held longer fails it.
            client = work.client(programs, "guessed-at", server=client_source,
                                 extra=("--timeout", str(reply_limit)))
            expect_restored(client, work.image, 4 * reply_limit + TIMEOUT)
            served = time.monotonic() - joined
            guessers.close()
            spent = time.monotonic() - started
            # The window open when the guessing stopped is reported at its end.
            time.sleep(WINDOW + 1.0)
            reports = warnings(server, before)
            check(reports, "no warning about guesses from many addresses after %d replies" % guessers.replies)
            checked = sum(report[3] for report in reports)
            unchecked = sum(report[4] for report in reports)
            check(checked <= CHECKS_PER_SECOND * spent + OVER_BUDGET,
                  "%d digests checked in %.1f s of guessing from %d addresses (%.0f a second); the client was "
                  "served in %.1f s" % (checked, spent, addresses, checked / spent, served))
            # A window's seconds are whole ones, cut down.
            for _, seconds, _, window_checked, _ in reports:
                check(window_checked <= CHECKS_PER_SECOND * (seconds + 1) + CHECK_BURST,
                      "%d digests checked in a window of %d s" % (window_checked, seconds))
            busiest = max(report[3] / max(report[1], 1) for report in reports)
            server.command("quit")
            status = server.exit_status()
            check(status == 0, "the server exited with %s after quit" % status)
            return ("%d addresses, %d connections: %d replies in %.1f s, %d checked (at most %.0f a second in a "
                    "window), %d refused unchecked; client from %s served in %.1f s"
                    % (addresses, connections, guessers.replies, spent, checked, busiest, unchecked, client_source,
                       served))
    return run


SCENARIOS = [
    Scenario("guessing-256-addresses", 1, "wrong digests from a rotated /24", True,
             guessing(256, 1024, "127.0.0.1", 5)),
    Scenario("guessing-256-neighbour", 1, "wrong digests from a /24, the client inside it", True,
             guessing(255, 1020, "127.10.0.200", 5)),
    Scenario("guessing-4096-addresses", 1, "wrong digests from 4,096 rotated addresses", False,
             guessing(4096, 4096, "127.0.0.1", 30)),
    Scenario("guessing-4096-neighbour", 1, "wrong digests from 4,096 addresses, the client among them", False,
             guessing(4095, 4095, "127.10.0.200", 30)),
]
