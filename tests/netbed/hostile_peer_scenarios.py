"""One hostile peer in a room of real clients: a raw protocol peer authenticates and declares
ready like any client, then asks for a recast outside the image, floods recast requests, or
never acknowledges anything. The real brantis-clients beside it must all end with status 0
and the image's bytes, and the server must name the peer when it drops it.

Each scenario runs on loopback inside the private namespace it is given. Every wait is
bounded, every loop counts, and every child process is killed when its scenario ends.
"""

import re
import struct
import threading
import time

from scenario import Scenario
from session_harness import DATA_BYTES, GROUP, TIMEOUT, check, wait_until
import raw_peer
from stress_scenarios import PASSWORD, SESSION, Workspace, RESOLVER_PORT
from stress_support import expect_restored, port_of, wait_ready

HOSTILE_SIZES = [3_000_000, 3_000_001]
REAL_CLIENTS = 2
CLIENT_LOSS = 0.03
HOSTILE_PROGRAM = "hostile-peer"
MULTICAST_STOPPED = r"\] Multicast Stopped\.$"
# What the server must log about the peer (its address and port come first), by mode.
EXPECTED_LINE = {
    "outside": r"127\.0\.0\.1/%d: Dropping client: \d+ recast requests outside the pass$",
    "flood": r"127\.0\.0\.1/%d: Ignoring recast requests past \d+ in ",
    "silent": r"127\.0\.0\.1/%d: Dropping client: no acknowledgement for \d+ s$",
}
# How many series of bad recast requests the peer sends before it gives up on being dropped.
OUTSIDE_SERIES = 200
# Recast requests in the flood, and how many of them form one series.
FLOOD_REQUESTS = 400_000
FLOOD_SERIES = 20_000
# The server drops a client that owes an acknowledgement for this long (its default).
ACKNOWLEDGE_BOUND = 30.0
# Every wait of the peer's own on the connection.
PEER_POLL = 0.05


class HostilePeer:
    """A raw peer on its own thread: it joins, declares ready, answers instructions from what
    its group socket saw, and does `mode` at pass ends: "outside" asks for a position past the
    image's end in every series, "flood" sends FLOOD_REQUESTS recast requests at the first pass
    end, "silent" never acknowledges and never answers. It notes when the server closed its
    connection."""

    def __init__(self, tcp_port, group_port, image_size, mode, deadline):
        self.mode = mode
        self.image_size = image_size
        self.deadline = deadline
        self.connection = raw_peer.Connection(tcp_port)
        self.group = raw_peer.GroupSocket(GROUP, group_port, image_size)
        self.port = self.connection.local[1]
        self.closed_at = None
        self.result = None
        self.series_sent = 0
        self.requests_sent = 0
        self.pass_ends = 0
        self.instructions_answered = 0
        self.problem = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def join_session(self):
        check(self.connection.join(SESSION, PASSWORD, HOSTILE_PROGRAM) == raw_peer.ACCEPTED,
              "the hostile peer's authentication was refused")
        self.connection.send(raw_peer.READY)

    def _run(self):
        try:
            self._loop()
        except OSError as error:
            if self.closed_at is None:
                self.closed_at = time.monotonic()
            self.problem = "connection: %s" % error

    def _loop(self):
        last_pass_end = None
        while time.monotonic() < self.deadline and self.closed_at is None and self.result is None:
            for marker in self.group.receive(256):
                if self.mode == "silent":
                    continue
                if marker[0] == "a":
                    self.connection.send(raw_peer.ACKNOWLEDGE)
                elif marker[1] != last_pass_end:
                    last_pass_end = marker[1]
                    self.pass_ends += 1
                    self._at_pass_end()
                    self.connection.send(raw_peer.ACKNOWLEDGE)
            self._read_messages()

    def _read_messages(self):
        got = self.connection.message(PEER_POLL)
        while got is not None:
            kind, whole = got
            if kind == raw_peer.MULTICAST_FINISHED and len(whole) == 6:
                self.result = struct.unpack_from("<I", whole, 2)[0]
                return
            if kind == raw_peer.INSTRUCTIONS_REQUEST and len(whole) == 6 and self.mode != "silent":
                sequence = struct.unpack_from("<I", whole, 2)[0]
                # The first pass is the image's first half: the peer strikes at its end,
                # while the real clients still need the rest.
                hole = self.group.first_missing()
                if self.instructions_answered == 0:
                    hole = (0, self.image_size // 2)
                start, length = hole if hole is not None else (raw_peer.END_OF_SERIES, 0)
                self.instructions_answered += 1
                self.connection.send(raw_peer.instructions(sequence, start, length))
            got = self.connection.message(0.0)
        if self.connection.closed and self.closed_at is None:
            self.closed_at = time.monotonic()

    def _at_pass_end(self):
        if self.mode == "outside":
            # Series after series, each with one position past the end, until the server
            # drops the peer (or the peer has tried long enough).
            for _ in range(OUTSIDE_SERIES):
                if self.connection.closed:
                    return
                beyond = self.image_size + 7 * DATA_BYTES + self.series_sent
                self.connection.send(raw_peer.recast_request(beyond) + raw_peer.recast_request(raw_peer.END_OF_SERIES))
                self.series_sent += 1
                self.requests_sent += 1
                self._read_messages()
                if self.closed_at is not None or self.result is not None:
                    return
        elif self.mode == "flood" and self.pass_ends == 1:
            # Every byte of the first pass in turn from its end down: positions that are no
            # datagram's start, and far more than the pass holds.
            positions = range(self.image_size // 2 - 1, -1, -1)
            batch = bytearray()
            for number in range(FLOOD_REQUESTS):
                batch += raw_peer.recast_request(positions[number % len(positions)])
                if number % FLOOD_SERIES == FLOOD_SERIES - 1:
                    batch += raw_peer.recast_request(raw_peer.END_OF_SERIES)
                    self.series_sent += 1
                if len(batch) >= 64_000:
                    self.connection.send(bytes(batch))
                    batch.clear()
            batch += raw_peer.recast_request(raw_peer.END_OF_SERIES)
            self.connection.send(bytes(batch))
            self.requests_sent += FLOOD_REQUESTS

    def close(self):
        self.deadline = 0
        self.thread.join(TIMEOUT)
        self.connection.close()
        self.group.close()


def hostile_room(mode, first):
    def run(programs):
        """Two brantis-clients restore the image while the hostile peer does `mode`; it joins
        before them when `first` is set (so that it is asked for instructions first)."""
        with Workspace(HOSTILE_SIZES) as work:
            image = work.image
            server = work.server(programs, 0)
            tcp_port = port_of(RESOLVER_PORT, SESSION)
            peer = None
            if first:
                peer = work.children.closing(HostilePeer(tcp_port, tcp_port, len(image), mode,
                                                         time.monotonic() + 4 * TIMEOUT))
                peer.join_session()
            # Lossy, so that the real clients too ask for recasts at the pass ends.
            clients = [work.client(programs, "room-%d" % number, quiet=False,
                                   extra=["--test-drop-fraction", "%g" % CLIENT_LOSS, "--test-seed", str(number + 1)])
                       for number in range(REAL_CLIENTS)]
            wait_ready(server, [client.name for client in clients])
            if peer is None:
                peer = work.children.closing(HostilePeer(tcp_port, tcp_port, len(image), mode,
                                                         time.monotonic() + 4 * TIMEOUT))
                peer.join_session()
            wait_ready(server, [HOSTILE_PROGRAM])
            peer.start()
            started = time.monotonic()
            server.command("multicast")
            for client in clients:
                expect_restored(client, image, timeout=ACKNOWLEDGE_BOUND + TIMEOUT)
            finished = time.monotonic() - started
            server.wait_for_line(MULTICAST_STOPPED)
            logged = [line for line in server.output().splitlines() if re.search(EXPECTED_LINE[mode] % peer.port, line)]
            check(logged, "the server logged no line matching %r for the hostile peer:\n%s"
                  % (EXPECTED_LINE[mode] % peer.port, server.output()[-4000:]))
            if mode == "flood":
                # The log line comes as the notice is queued: the peer's thread reads it after.
                wait_until(lambda: peer.result is not None or not peer.thread.is_alive(), TIMEOUT,
                           "the flooding peer hearing that the multicast finished")
                check(peer.result == 0, "the flooding peer heard result %s, not 0" % peer.result)
            else:
                wait_until(lambda: peer.closed_at is not None or not peer.thread.is_alive(), TIMEOUT,
                           "the server closing the hostile peer's connection")
            return "%s peer: clients restored in %.1f s; peer sent %d series, %d requests; closed %s; result %s" % (
                mode, finished, peer.series_sent, peer.requests_sent,
                "after %.1f s" % (peer.closed_at - started) if peer.closed_at else "never", peer.result)
    return run


SCENARIOS = [
    Scenario("hostile-recast-outside", REAL_CLIENTS + 1, "a peer asks recasts past the image's end", True,
             hostile_room("outside", True)),
    Scenario("hostile-recast-flood", REAL_CLIENTS + 1, "a peer floods recast requests", True,
             hostile_room("flood", True)),
    Scenario("hostile-silent-peer", REAL_CLIENTS + 1, "a ready peer never acknowledges nor answers", False,
             hostile_room("silent", True)),
]
