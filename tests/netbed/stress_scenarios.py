"""Load, soak, flood and security scenarios: brantis-server under many raw peers, over many
sessions, under junk at both of its ports, and against clients that try to get in without the
password or to slip wrong bytes into the group.

Each scenario runs on loopback inside the private namespace it is given; 127.0.0.2 serves as a
second source address there. Every wait is bounded, every loop counts, and every child process
is killed when its scenario ends.
"""

import os
import random
import socket
import struct
import tempfile
import threading
import time

from scenario import Scenario
from session_harness import (DATA_BYTES, GROUP, TIMEOUT, Failure, Image, check, exit_statuses,
                             require_private_namespace, wait_until)
import raw_peer
from stress_support import (PROGRESS_LINE, Children, GroupWatch, StressClient, StressServer, command_line,
                            expect_restored, look_up, open_descriptors, port_of, ready_programs, resident_kib,
                            wait_ready)

SESSION = "stress-Lab"
PASSWORD = "st-Pw 81f3a"
WRONG_PASSWORD = "not " + PASSWORD
RESOLVER_PORT = 31527
STARTED = r"\] Server Started\.$"
STOPPED = r"\] Server Stopped\.$"
MULTICAST_STOPPED = r"\] Multicast Stopped\.$"


class Workspace:
    """A scenario's folder, its image and its children, all gone at the end."""

    def __init__(self, sizes):
        self.directory = tempfile.TemporaryDirectory(prefix="brantis-stress-")
        self.folder = self.directory.name
        self.image = Image(self.folder, sizes)
        self.children = Children()

    def __enter__(self):
        require_private_namespace()
        return self

    def __exit__(self, *_):
        self.children.end()
        self.directory.cleanup()
        return False

    def server(self, programs, auto_start, password=PASSWORD, packet_delay=0.0):
        server = self.children.add(StressServer(programs.server, self.image.first, SESSION, password, auto_start,
                                                packet_delay=packet_delay, resolver_port=RESOLVER_PORT))
        server.wait_for_line(STARTED)
        return server

    def client(self, programs, name, password=PASSWORD, **options):
        return self.children.add(StressClient(programs.client, SESSION, os.path.join(self.folder, name + ".img"),
                                              RESOLVER_PORT, password, name, folder=self.folder, **options))


# ---- load ---------------------------------------------------------------------------------

LOAD_PEERS = 250
LOAD_CLIENTS = 5
LOAD_SIZES = [4_000_000, 4_000_003]


def load(programs):
    """250 raw peers and 5 brantis-clients in one session that starts itself at 255 ready.

    The raw peers connect first, so the first slot, the one asked for instructions, is a raw
    peer: the passes follow what its group socket saw. The last raw peer declares ready after
    every other client, which starts the multicast; the time from that Ready to the first data
    datagram on the group is what this scenario measures."""
    total = LOAD_PEERS + LOAD_CLIENTS
    with Workspace(LOAD_SIZES) as work:
        image = work.image
        server = work.server(programs, -total)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        swarm = work.children.closing(raw_peer.Swarm(LOAD_PEERS, tcp_port, SESSION, PASSWORD, len(image), GROUP,
                                                     tcp_port, time.monotonic() + 4 * TIMEOUT))
        swarm.start()
        swarm.ready(LOAD_PEERS - 1)
        wait_until(lambda: swarm.count("ready") + swarm.count("failed") == LOAD_PEERS - 1, TIMEOUT,
                   "Ready of %d raw peers" % (LOAD_PEERS - 1))
        check(not swarm.problems(), "raw peers failed: %s" % "; ".join(swarm.problems()[:5]))

        names = ["load-client-%d" % number for number in range(LOAD_CLIENTS)]
        clients = [work.client(programs, name) for name in names]
        wait_ready(server, names)
        ready, rows = ready_programs(server)
        # The program text reaches the table with the Ready; the last peer, connected and
        # authenticated only, shows none yet.
        listed = sorted(row[3] for row in rows if len(row) >= 7)
        expected = sorted(names + [peer.program for peer in swarm.peers[:-1]] + ["-"])
        check(listed == expected, "the clients table lists %d clients, not the %d connected: missing %s, extra %s"
              % (len(listed), total, sorted(set(expected) - set(listed))[:5], sorted(set(listed) - set(expected))[:5]))
        check(len(ready) == total - 1, "%d clients are Ready before the last one, not %d" % (len(ready), total - 1))

        swarm.ready(LOAD_PEERS)
        for client in clients:
            expect_restored(client, image, timeout=2 * TIMEOUT)
        check(swarm.wait(TIMEOUT), "the raw peers did not all leave within %.0f s (%d still ready)"
              % (TIMEOUT, swarm.count("ready")))
        check(not swarm.problems(), "raw peers failed: %s" % "; ".join(swarm.problems()[:5]))
        results = sorted({peer.result for peer in swarm.peers})
        check(results == [0], "the raw peers were told the multicast results %s, not 0 alone" % results)
        status = server.exit_status()
        check(status == 0, "the server exited with %s after the session; output:\n%s" % (status,
                                                                                      server.output()[-3000:]))
        server.check_lines(PASSWORD)
        check(swarm.group.first_data_time is not None, "the group socket saw no data datagram")
        start_delay = swarm.group.first_data_time - swarm.last_ready_time
        check(start_delay > 0, "image data was on the group %.1f ms before the last client was ready"
              % (-start_delay * 1000))
        return ("%d clients (%d raw); last Ready to first data %.1f ms; %d instructions answered by raw peers; "
                "group socket saw %d data datagrams" % (total, LOAD_PEERS, start_delay * 1000,
                                                        swarm.instructions_answered(), swarm.group.data_datagrams))


# ---- soak ---------------------------------------------------------------------------------

SOAK_SIZES = [1_000_000, 500_001]
# Sessions are followed now and then by a stop and a start of the server, so that the stopped
# and restarted listener, resolver and threads are part of what must come back to its level.
RESTART_LIMIT = 10.0
# glibc keeps freed memory in per-thread arenas and free lists instead of handing it back, and
# each session runs on fresh command and multicast threads; after the first session most of
# that slack is in place, and 20 sessions added under 100 KiB to it here. The margin, 1 MiB
# (or a tenth, for a larger process), stays well above that wobble, while a leak of some
# 50 KiB a session (a data reply, the client slots, a thread's stack pages) crosses it
# within a long soak.
RESIDENT_MARGIN_KIB = 1024
RESIDENT_MARGIN_SHARE = 0.10


def sanitized(program):
    """True for a build under AddressSanitizer or ThreadSanitizer. Their allocators keep freed
    memory aside (a quarantine, per-thread state for every new thread), so resident memory
    grows there without a leak; LeakSanitizer's check at exit, which turns the exit status
    non-zero, is the leak check of such a build."""
    with open(program, "rb") as binary:
        contents = binary.read()
    return b"__asan_init" in contents or b"__tsan_init" in contents


def settled_descriptors(pid):
    """The descriptor count once two looks 100 ms apart agree: a dropped client's socket is
    closed by the receive thread a moment after the table has let it go."""
    last = open_descriptors(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = open_descriptors(pid)
        if now == last:
            return now
        last = now
    return last


def restart(server):
    """An operator's stop, and once the server has said it stopped, a start."""
    server.command("stop")
    server.wait_for_line(STOPPED)
    server.command("start")
    try:
        server.wait_for_line(STARTED, RESTART_LIMIT)
    except Failure:
        raise Failure("a start sent after the server had logged \"Server Stopped.\" was dropped without a word: "
                      "no \"Server Started.\" within %.0f s" % RESTART_LIMIT)


def soak(sessions, restart_every):
    def run(programs):
        """One server with a positive Auto Start serves `sessions` sessions of two clients, one
        of them lossy so that recasts run every time; after each, its descriptors and resident
        memory are read."""
        with Workspace(SOAK_SIZES) as work:
            server = work.server(programs, 2)
            descriptors = []
            resident = []
            for number in range(sessions):
                clients = [work.client(programs, "soak-%02d-plain" % number),
                           work.client(programs, "soak-%02d-lossy" % number,
                                       extra=["--test-drop-fraction", "0.03", "--test-seed", str(number + 1)])]
                for client in clients:
                    expect_restored(client, work.image)
                server.wait_for_line(MULTICAST_STOPPED)
                wait_until(lambda: server.clients_table()[1] == 0, TIMEOUT, "the clients of session %d leaving"
                           % (number + 1))
                descriptors.append(settled_descriptors(server.pid))
                resident.append(resident_kib(server.pid))
                if number % restart_every == restart_every - 1 and number != sessions - 1:
                    restart(server)
            check(server.alive(), "the server ended during the soak")
            server.command("quit")
            status = server.exit_status()
            check(status == 0, "the server exited with %s after quit" % status)
            server.check_lines(PASSWORD)
            summary = ("%d sessions; descriptors first %d max %d last %d; VmRSS KiB first %d max %d last %d"
                       % (sessions, descriptors[0], max(descriptors), descriptors[-1], resident[0], max(resident),
                          resident[-1]))
            check(descriptors[-1] == descriptors[0], "open descriptors went from %d to %d: %s; series %s"
                  % (descriptors[0], descriptors[-1], summary, descriptors))
            if sanitized(programs.server):
                return summary + " (resident memory not judged: a sanitizer build)"
            margin = max(RESIDENT_MARGIN_KIB, resident[0] * RESIDENT_MARGIN_SHARE)
            check(resident[-1] <= resident[0] + margin, "resident memory grew by more than %d KiB: %s; series %s"
                  % (margin, summary, resident))
            return summary
    return run


# ---- flood --------------------------------------------------------------------------------

FLOOD_SIZES = [6_000_000, 6_000_001]
# About 1000 datagrams a second: the session lasts some eight seconds, the flood one or two.
FLOOD_PACKET_DELAY = 0.001
CONNECTIONS_PER_KIND = 40
HALF_OPEN = 60
RESOLVER_ROUNDS = 3
# Log lines the flood may cause beyond one per connection (a reset one is logged as dropped).
FLOOD_LOG_SLACK = 20
# The junk comes from an address of its own, as from a stranger's host: the server throttles
# the wrong passwords in it per address, which must not hold up the real clients on 127.0.0.1.
# The half-open connections are spread over a few more, as the server keeps only a few
# connections per address that have not authenticated.
FLOOD_SOURCE = "127.0.0.3"
HALF_OPEN_SOURCES = 6


def random_bytes(connection, generator):
    """8 KiB of noise, whose first byte may frame anything."""
    for _ in range(8):
        connection.sendall(generator.randbytes(1024))


def truncated(connection, generator):
    """The front of an authentication or a session information request, never its end."""
    if generator.random() < 0.5:
        whole = raw_peer.authenticate(generator.randbytes(16), "cut-short")
    else:
        whole = raw_peer.session_info_request(SESSION)
    connection.sendall(whole[:generator.randrange(1, len(whole))])


def oversized(connection, generator):
    """Long-form headers, which no client message may have, announcing up to 32 KiB."""
    for _ in range(4):
        length = generator.randrange(65, 0x8000)
        connection.sendall(bytes([0x80 | length >> 8, generator.randrange(256), length & 0xFF, 0])
                           + generator.randbytes(generator.randrange(0, 200)))


def bad_fields(connection, generator):
    """Well-framed messages whose fields are wrong, none of which may touch the running session."""
    wrong = raw_peer.digest(WRONG_PASSWORD, *connection.getsockname()[:2])
    messages = [
        raw_peer.authenticate(wrong, "bad-fields"),
        bytes([19]) + raw_peer.authenticate(wrong, "x")[1:19],
        bytes([64, 1]) + generator.randbytes(62),
        bytes([10, 2]) + b"no-nul-xx",
        bytes([2, 2]),
        raw_peer.data_request(0, 0xFFFF),
        raw_peer.data_request(0xFFFFFFFFFFFFFFF0, 100),
        bytes([11]) + raw_peer.data_request(0, 100)[1:11],
        raw_peer.recast_request(generator.randrange(1 << 40)),
        raw_peer.recast_request(raw_peer.END_OF_SERIES),
        raw_peer.instructions(generator.randrange(1 << 32), 0, 1 << 40),
        raw_peer.instructions(generator.randrange(1 << 32), raw_peer.END_OF_SERIES, 0),
        raw_peer.BUSY, raw_peer.NOT_BUSY, raw_peer.READY, raw_peer.ACKNOWLEDGE,
        raw_peer.session_info_request(SESSION),
    ]
    generator.shuffle(messages)
    connection.sendall(b"".join(messages))
    if generator.random() < 0.5:
        # A type outside the protocol: the server closes this connection.
        connection.sendall(bytes([2, generator.choice([0, 6, 9, 127, 130, 255])]))


FLOOD_KINDS = [("random bytes", random_bytes), ("truncated", truncated), ("oversized", oversized),
               ("bad fields", bad_fields)]


def tcp_flood(port, generator):
    """Every kind of junk on its own connections, then connections left half open; returns how
    many connections were made and the half-open ones, which the caller closes."""
    made = 0
    for _, send in FLOOD_KINDS:
        for _ in range(CONNECTIONS_PER_KIND):
            connection = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(FLOOD_SOURCE, 0))
            made += 1
            try:
                send(connection, generator)
                if generator.random() < 0.5:
                    connection.settimeout(0.05)
                    connection.recv(4096)
            except (socket.timeout, ConnectionError):
                pass
            connection.close()
    half_open = []
    for number in range(HALF_OPEN):
        connection = socket.create_connection(("127.0.0.1", port), timeout=5,
                                              source_address=("127.0.8.%d" % (1 + number % HALF_OPEN_SOURCES), 0))
        made += 1
        if number % 3 == 1:
            connection.sendall(bytes([20]))
        elif number % 3 == 2:
            connection.sendall(raw_peer.session_info_request(SESSION)[:3])
            connection.shutdown(socket.SHUT_WR)
        half_open.append(connection)
    return made, half_open


def resolver_flood(generator, answered):
    """Datagrams of every size from 0 to 1500, random or shaped like a look-up for another
    name, from two source addresses; a real look-up every 250 of them, each of which must be
    answered. Returns how many junk datagrams drew an answer."""
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for sender, source in zip(senders, ["127.0.0.1", "127.0.0.2"]):
            sender.bind((source, 0))
            sender.setblocking(False)
        sent = 0
        for round_number in range(RESOLVER_ROUNDS):
            for size in range(1501):
                payload = generator.randbytes(size)
                if round_number == 1 and size >= 2:
                    payload = b"\0\0" + b"x" + payload[3:]
                senders[size % 2].sendto(payload, ("127.0.0.1", RESOLVER_PORT))
                sent += 1
                if sent % 250 == 0:
                    answered.append(look_up(RESOLVER_PORT, SESSION) is not None)
        time.sleep(0.2)
        stray = 0
        for sender in senders:
            while True:
                try:
                    sender.recv(64)
                except BlockingIOError:
                    break
                stray += 1
        return stray
    finally:
        for sender in senders:
            sender.close()


def flood(programs):
    """Junk at both ports while two clients are in the middle of a multicast; then a look-up
    and a third client in a second multicast."""
    generator = random.Random(20261218)
    with Workspace(FLOOD_SIZES) as work:
        image = work.image
        server = work.server(programs, 0, packet_delay=FLOOD_PACKET_DELAY)
        tcp_port = port_of(RESOLVER_PORT, SESSION)
        listener = work.children.closing(GroupWatch(tcp_port))
        names = ["flood-keeper-%d" % number for number in range(2)]
        keepers = [work.client(programs, name) for name in names]
        wait_ready(server, names)
        server.command("multicast")
        wait_until(lambda: listener.highest() >= len(image) // 10, TIMEOUT, "a tenth of the image on the group")

        flood_start = listener.highest()
        lines_before = server.line_count()
        answered = []
        strays = []
        resolver = threading.Thread(target=lambda: strays.append(resolver_flood(generator, answered)), daemon=True)
        resolver.start()
        made, half_open = tcp_flood(tcp_port, random.Random(generator.random()))
        # The control path still answers during the flood: a session information request now
        # gets "multicast in progress".
        probe = work.children.closing(raw_peer.Connection(tcp_port))
        probe.send(raw_peer.session_info_request(SESSION))
        check(probe.status() == raw_peer.IN_PROGRESS, "a session information request during the flood was not "
                                                      "answered with 131")
        resolver.join(TIMEOUT)
        check(not resolver.is_alive(), "the resolver flood did not end within %.0f s" % TIMEOUT)
        reached = listener.highest()
        for connection in half_open:
            connection.close()
        check(server.alive(), "the server ended during the flood; output:\n%s" % server.output()[-3000:])

        for keeper in keepers:
            expect_restored(keeper, image, timeout=2 * TIMEOUT)
        server.wait_for_line(MULTICAST_STOPPED)
        logged = [line for line in server.output(lines_before).splitlines() if not PROGRESS_LINE.search(line)]
        check(len(logged) <= made + FLOOD_LOG_SLACK, "%d log lines for %d flood connections:\n%s"
              % (len(logged), made, "\n".join(logged[:40])))
        check(all(answered) and answered, "look-ups during the resolver flood went unanswered: %d of %d"
              % (answered.count(False), len(answered)))
        check(strays == [0], "junk datagrams on the resolver port drew %s answers" % strays)

        check(look_up(RESOLVER_PORT, SESSION) == tcp_port, "after the flood the resolver does not answer")
        late = work.client(programs, "flood-late")
        wait_ready(server, ["flood-late"])
        server.command("multicast")
        expect_restored(late, image, timeout=2 * TIMEOUT)
        server.command("quit")
        status = server.exit_status()
        check(status == 0, "the server exited with %s after quit; output:\n%s" % (status, server.output()[-3000:]))
        server.check_lines(PASSWORD)
        return ("%d TCP connections, %d resolver datagrams while the image went from %d to %d %%; %d log lines"
                % (made, RESOLVER_ROUNDS * 1501, flood_start * 100 // len(image), reached * 100 // len(image),
                   len(logged)))


# ---- security -----------------------------------------------------------------------------

SECURITY_SIZES = [3_000_000, 3_000_001]
# About four seconds of transfer, long enough for the rogue sender to run ahead of the stream.
SECURITY_PACKET_DELAY = 0.001
ROGUE_SOURCE = "127.0.0.2"
ROGUE_LIMIT = 300_000
QUIET_SPELL = 0.3


class RogueSender:
    """Sends well-formed data datagrams carrying the complement of the image's bytes, for every
    datagram position in turn and round again, from another source address to the session's
    group and port, until stopped or ROGUE_LIMIT datagrams have gone out."""

    def __init__(self, image, port):
        self.image = image.data.translate(bytes(range(255, -1, -1)))
        self.port = port
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((ROGUE_SOURCE, 0))
        self.sent = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        positions = range(0, len(self.image), DATA_BYTES)
        while not self.stopping.is_set() and self.sent < ROGUE_LIMIT:
            for position in positions:
                if self.stopping.is_set() or self.sent >= ROGUE_LIMIT:
                    return
                datagram = struct.pack("<Q", position) + self.image[position:position + DATA_BYTES]
                self.socket.sendto(datagram, (GROUP, self.port))
                self.sent += 1
                if self.sent % 64 == 0:
                    time.sleep(0.002)

    def close(self):
        self.stopping.set()
        self.thread.join(TIMEOUT)
        self.socket.close()


def only_statuses(connection, codes, what):
    """After a quiet spell, everything the connection received was a session information and
    the given status replies, in order: no data reply, no image byte, no multicast message."""
    while connection.message(QUIET_SPELL) is not None:
        pass
    messages = raw_peer.MessageReader().feed(bytes(connection.received))
    kinds = [kind for kind, _ in messages if kind != raw_peer.SESSION_INFO]
    check(kinds == codes, "%s received the messages %s, expected the statuses %s" % (what, kinds, codes))


def refused_connections(tcp_port, image):
    """Connections that never hold the right digest: each is refused, and stays open so that
    what it receives during the multicast can be looked at afterwards."""
    refused = []
    # A wrong password: the authentication, the Ready and a data request are refused.
    wrong = raw_peer.Connection(tcp_port)
    check(wrong.join(SESSION, WRONG_PASSWORD, "wrong-password") == raw_peer.REFUSED,
          "a digest of the wrong password was not refused with 132")
    for request in [raw_peer.READY, raw_peer.data_request(0, 1000)]:
        wrong.send(request)
        check(wrong.status() == raw_peer.REFUSED, "after a wrong password, %r was not refused" % request)
    refused.append((wrong, "the wrong-password connection", [raw_peer.REFUSED] * 3))

    # Data requests before any authentication, with and without the session information.
    for informed in [False, True]:
        early = raw_peer.Connection(tcp_port)
        if informed:
            early.send(raw_peer.session_info_request(SESSION))
            check(early.message(10.0)[0] == raw_peer.SESSION_INFO, "no session information")
            early.send(raw_peer.ACKNOWLEDGE)
        requests = [(0, 1000), (len(image) - 1000, 1000), (12345, 32755)]
        for position, count in requests:
            early.send(raw_peer.data_request(position, count))
            check(early.status() == raw_peer.REFUSED, "a data request for %d bytes at %d before the "
                  "authentication was not refused with 132" % (count, position))
        refused.append((early, "a connection that did not authenticate", [raw_peer.REFUSED] * len(requests)))
    return refused


def replayed_digests(tcp_port, image):
    """A digest holds only for the address and port it was made for."""
    owner = raw_peer.Connection(tcp_port)
    check(owner.join(SESSION, PASSWORD, "digest-owner") == raw_peer.ACCEPTED, "the right digest was refused")
    owner.send(raw_peer.data_request(0, 1000))
    kind, whole = owner.message(10.0)
    check(kind == raw_peer.DATA and whole[12:] == image.data[:1000], "the authenticated connection got no data")
    captured = owner.own_digest(PASSWORD)
    cases = [
        ("the captured digest from another source port", "127.0.0.1", lambda local: captured),
        ("the captured digest from another source address", ROGUE_SOURCE, lambda local: captured),
        ("a digest for its port and the other address", ROGUE_SOURCE,
         lambda local: raw_peer.digest(PASSWORD, "127.0.0.1", local[1])),
        ("a digest for its address and another port", "127.0.0.1",
         lambda local: raw_peer.digest(PASSWORD, local[0], local[1] ^ 1)),
    ]
    for what, source, signature in cases:
        thief = raw_peer.Connection(tcp_port, source)
        try:
            check(thief.join(SESSION, PASSWORD, "replay", signature(thief.local)) == raw_peer.REFUSED,
                  "%s was accepted" % what)
            thief.send(raw_peer.data_request(0, 1000))
            check(thief.status() == raw_peer.REFUSED, "after %s, a data request was served" % what)
            # Its own digest is accepted: the refusal was the replay's alone.
            thief.send(raw_peer.authenticate(thief.own_digest(PASSWORD), "replay"))
            check(thief.status() == raw_peer.ACCEPTED, "after %s, the connection's own digest was refused" % what)
        finally:
            thief.close()
    owner.close()
    return len(cases)


def security(programs):
    """Wrong passwords, replayed digests and early data requests get nothing; the password
    shows nowhere; a rogue sender on the group cannot change what the clients restore."""
    statuses = exit_statuses(programs.source_root)
    with Workspace(SECURITY_SIZES) as work:
        image = work.image
        server = work.server(programs, 0, packet_delay=SECURITY_PACKET_DELAY)
        check(PASSWORD.encode() not in command_line(server.pid), "the password stays in the server's arguments")
        tcp_port = port_of(RESOLVER_PORT, SESSION)

        refused = refused_connections(tcp_port, image)
        for connection, _, _ in refused:
            work.children.closing(connection)
        replays = replayed_digests(tcp_port, image)
        intruder = work.client(programs, "sec-wrong", password=WRONG_PASSWORD, password_by="argument", quiet=False)
        check(intruder.finish() == statuses["ExitRefused"], "%s; expected ExitRefused" % intruder.describe())

        watch = work.children.closing(GroupWatch(tcp_port))
        keepers = [work.client(programs, "sec-argument", password_by="argument", quiet=False),
                   work.client(programs, "sec-file", password_by="file", quiet=False)]
        wait_ready(server, [keeper.name for keeper in keepers])
        check(PASSWORD.encode() not in command_line(keepers[0].pid), "the password stays in the client's arguments")
        rogue = work.children.closing(RogueSender(image, tcp_port))
        server.command("multicast")
        wait_until(lambda: watch.highest() > 0, TIMEOUT, "the first data datagram")
        rogue.start()
        for keeper in keepers:
            expect_restored(keeper, image, timeout=2 * TIMEOUT)
        server.wait_for_line(MULTICAST_STOPPED)
        rogue.close()
        foreign, ahead = watch.foreign_counts()
        check(ahead > 0, "no rogue datagram came before the server's own for its position (%d rogue datagrams "
                         "seen, %d sent): the check proved nothing" % (foreign, rogue.sent))

        for connection, what, codes in refused:
            only_statuses(connection, codes, what)
        for client in keepers + [intruder]:
            for secret in [PASSWORD, WRONG_PASSWORD]:
                check(secret not in client.stdout + client.stderr, "client %s shows a password:\n%s%s"
                      % (client.name, client.stdout, client.stderr))
        server.command("quit")
        status = server.exit_status()
        check(status == 0, "the server exited with %s after quit" % status)
        server.check_lines(PASSWORD)
        server.check_lines(WRONG_PASSWORD)
        return ("%d refused connections, %d replays refused; %d rogue datagrams sent, %d seen on the group, %d "
                "of them ahead of the stream; both restores identical" % (len(refused) + 1, replays, rogue.sent,
                                                                          foreign, ahead))


SCENARIOS = [
    Scenario("load-255-clients", LOAD_PEERS + LOAD_CLIENTS, "250 raw peers", True, load),
    Scenario("soak-3-sessions", 2, "3 % loss on one client; stop and start after each session", True, soak(3, 1)),
    Scenario("soak-20-sessions", 2, "3 % loss on one client; stop and start every 5 sessions", False, soak(20, 5)),
    Scenario("flood", 3, "junk at the TCP and resolver ports", True, flood),
    Scenario("security", 3, "wrong password, replayed digests, rogue sender", True, security),
]
