"""Control-protocol peers played with raw bytes: message builders, a reader for the server's
two framing forms, one blocking connection for pointed checks, and a swarm of non-blocking
peers that all go through a whole session in one thread.

The swarm's peers ask for the session information, authenticate, declare ready, acknowledge
every announcement and pass end, answer instructions requests from what their one shared
group socket has seen, and leave when the multicast has finished. They keep no image bytes
and never report Busy: one group socket for all of them reads every datagram once, where 250
sockets on the group would have loopback copy each datagram 250 times.
"""

import hashlib
import selectors
import socket
import struct
import threading
import time

from session_harness import Failure, check

# Server to client.
INSTRUCTIONS_REQUEST = 6
ACCEPTED = 128
SESSION_INFO = 130
IN_PROGRESS = 131
REFUSED = 132
MULTICAST_FINISHED = 134
DATA = 135
RECAST_FINISHED = 136

# Group datagram markers in the position field; every other value is a data position.
ANNOUNCEMENT = 0xFFFFFFFFFFFFFFFE
PASS_END = 0xFFFFFFFFFFFFFFFF
END_OF_SERIES = 0xFFFFFFFFFFFFFFFF

ACKNOWLEDGE = bytes([2, 128])
READY = bytes([2, 8])
BUSY = bytes([2, 4])
NOT_BUSY = bytes([2, 5])
RESTORE = 1

# The kernel's receive time of a datagram as a struct timespec (Linux, SO_TIMESTAMPNS);
# the socket module does not name it.
SO_TIMESTAMPNS = 35


def digest(password, address, port):
    """What the server expects from a client whose connection's local end is address/port."""
    return hashlib.md5(password.encode("latin-1") + struct.pack("!H", port) + socket.inet_aton(address)).digest()


def session_info_request(name):
    body = bytes([2]) + name.encode() + b"\0"
    return bytes([len(body) + 1]) + body


def authenticate(signature, program, operation=RESTORE):
    body = bytes([1]) + signature + bytes([operation]) + program.encode() + b"\0"
    return bytes([len(body) + 1]) + body


def data_request(position, count):
    return struct.pack("<BBQH", 12, 7, position, count)


def recast_request(position):
    return struct.pack("<BBQ", 10, 3, position)


def instructions(sequence, start, length):
    return struct.pack("<BBIQQ", 22, 129, sequence, start, length)


class MessageReader:
    """Cuts the server's byte stream into messages (short form, or long form for data)."""

    def __init__(self):
        self.pending = bytearray()

    def feed(self, data):
        """The complete messages now at hand, as (type, whole message)."""
        self.pending += data
        messages = []
        while len(self.pending) >= 2:
            first = self.pending[0]
            if first & 0x80:
                if len(self.pending) < 4:
                    break
                length = (first & 0x7F) * 256 + self.pending[2]
                check(length >= 4, "a long message of length %d" % length)
            else:
                length = first
                check(length >= 2, "a short message of length %d" % length)
            if len(self.pending) < length:
                break
            messages.append((self.pending[1], bytes(self.pending[:length])))
            del self.pending[:length]
        return messages


class Connection:
    """One blocking control connection, optionally from a chosen local address."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.settimeout(timeout)
        self.socket.bind((source, 0))
        self.socket.connect(("127.0.0.1", port))
        self.reader = MessageReader()
        self.queued = []
        self.received = bytearray()
        self.closed = False

    @property
    def local(self):
        return self.socket.getsockname()[:2]

    def own_digest(self, password):
        return digest(password, *self.local)

    def send(self, payload):
        self.socket.sendall(payload)

    def message(self, timeout):
        """The next message, or None when none arrives within the time-out or the server closed."""
        deadline = time.monotonic() + timeout
        while not self.queued:
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.socket.settimeout(left)
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                return None
            self.received += data
            self.queued.extend(self.reader.feed(data))
        return self.queued.pop(0)

    def status(self, timeout=10.0):
        """The code of the next status reply."""
        got = self.message(timeout)
        check(got is not None, "no reply from the server within %.0f s" % timeout)
        kind, whole = got
        check(len(whole) == 2, "a reply of type %d and %d bytes where a status was due" % (kind, len(whole)))
        return kind

    def join(self, session, password, program, signature=None):
        """Session information, its acknowledgement and the authentication; the status of the
        authentication."""
        self.send(session_info_request(session))
        kind, _ = self.message(10.0) or (None, None)
        check(kind == SESSION_INFO, "the session information request was answered with %s" % kind)
        self.send(ACKNOWLEDGE)
        self.send(authenticate(signature if signature is not None else self.own_digest(password), program))
        return self.status()

    def close(self):
        self.socket.close()


class GroupSocket:
    """The swarm's one socket on the group: notes which image bytes went by and when the
    first data datagram came, and hands announcements and pass ends to the swarm."""

    def __init__(self, group, port, image_size):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.socket.bind((group, port))
        membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.socket.setblocking(False)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            self.stamped = True
        except OSError:
            self.stamped = False
        self.held = bytearray(image_size)
        self.buffer = bytearray(65536)
        self.first_data_time = None
        self.data_datagrams = 0
        self.markers = 0

    def receive(self, limit):
        """Up to `limit` datagrams waiting now, the markers among them as ("a"|"e", fields)."""
        markers = []
        for _ in range(limit):
            try:
                count, ancillary, _, _ = self.socket.recvmsg_into([self.buffer], socket.CMSG_SPACE(16))
            except BlockingIOError:
                break
            if count < 9:
                continue
            position = struct.unpack_from("<Q", self.buffer)[0]
            if position == ANNOUNCEMENT and count >= 28:
                markers.append(("a",) + struct.unpack_from("<QQ", self.buffer, 8))
                self.markers += 1
            elif position == PASS_END and count >= 16:
                markers.append(("e", struct.unpack_from("<Q", self.buffer, 8)[0]))
                self.markers += 1
            elif position < len(self.held):
                if self.first_data_time is None:
                    self.first_data_time = self.arrival(ancillary)
                self.data_datagrams += 1
                end = min(len(self.held), position + count - 8)
                self.held[position:end] = b"\1" * (end - position)
        return markers

    def arrival(self, ancillary):
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                seconds, nanoseconds = struct.unpack_from("qq", data)
                return seconds + nanoseconds / 1e9
        return time.time()

    def first_missing(self):
        """(start, length) of the first hole, or None when every byte went by."""
        start = self.held.find(0)
        if start < 0:
            return None
        end = self.held.find(1, start)
        return start, (len(self.held) if end < 0 else end) - start

    def close(self):
        self.socket.close()


class Peer:
    """One swarm peer's connection and where it stands in the session."""

    def __init__(self, index, program):
        self.index = index
        self.program = program
        self.socket = None
        self.reader = MessageReader()
        self.outgoing = bytearray()
        self.state = "connecting"
        self.last_marker = None
        self.instructions_answered = 0
        self.result = None
        self.problem = None


class Swarm:
    """`count` raw peers on one selector in one thread. `ready(n)` lets the first n declare
    ready once they are authenticated; the thread ends when every peer has left, or at the
    deadline."""

    def __init__(self, count, tcp_port, session, password, image_size, group, group_port, deadline):
        self.tcp_port = tcp_port
        self.session = session
        self.password = password
        self.peers = [Peer(index, "raw-peer-%03d" % index) for index in range(count)]
        self.group = GroupSocket(group, group_port, image_size)
        self.deadline = deadline
        self.selector = selectors.DefaultSelector()
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.wake_reader.setblocking(False)
        self.lock = threading.Lock()  # guards ready_target between the caller and the thread
        self.ready_target = 0
        self.last_ready_time = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    # The peers connect all at once, from this many loopback addresses: the server keeps only
    # a few connections per address that have not authenticated yet.
    SOURCES = 32

    def start(self):
        for peer in self.peers:
            peer.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            peer.socket.setblocking(False)
            peer.socket.bind(("127.0.0.%d" % (10 + peer.index % self.SOURCES), 0))
            peer.socket.connect_ex(("127.0.0.1", self.tcp_port))
            self.selector.register(peer.socket, selectors.EVENT_WRITE, peer)
        self.selector.register(self.group.socket, selectors.EVENT_READ, self.group)
        self.selector.register(self.wake_reader, selectors.EVENT_READ, None)
        self.thread.start()

    def ready(self, count):
        with self.lock:
            self.ready_target = count
        self.wake_writer.send(b"\0")

    def count(self, state):
        return sum(1 for peer in self.peers if peer.state == state)

    def problems(self):
        return ["%s: %s" % (peer.program, peer.problem) for peer in self.peers if peer.problem]

    def instructions_answered(self):
        return sum(peer.instructions_answered for peer in self.peers)

    def wait(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def close(self):
        self.stopping.set()
        self.wake_writer.send(b"\0")
        self.thread.join(10.0)
        for peer in self.peers:
            if peer.socket is not None:
                peer.socket.close()
        self.group.close()
        self.wake_reader.close()
        self.wake_writer.close()
        self.selector.close()

    def _run(self):
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            if all(peer.state in ("gone", "failed") for peer in self.peers):
                return
            for key, events in self.selector.select(0.05):
                if key.data is None:
                    self.wake_reader.recv(4096)
                elif key.data is self.group:
                    for marker in self.group.receive(256):
                        self._acknowledge(marker)
                else:
                    self._service(key.data, events)
            self._declare_ready()

    def _fail(self, peer, problem):
        peer.problem = problem
        self._leave(peer, "failed")

    def _leave(self, peer, state):
        peer.state = state
        self.selector.unregister(peer.socket)
        peer.socket.close()
        peer.socket = None

    def _send(self, peer, payload):
        peer.outgoing += payload
        try:
            sent = peer.socket.send(peer.outgoing)
        except BlockingIOError:
            sent = 0
        except OSError as error:
            self._fail(peer, "send failed: %s" % error)
            return
        del peer.outgoing[:sent]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if peer.outgoing else 0)
        self.selector.modify(peer.socket, events, peer)

    def _service(self, peer, events):
        if peer.state == "connecting":
            error = peer.socket.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                self._fail(peer, "connect failed with error %d" % error)
                return
            peer.state = "informing"
            self._send(peer, session_info_request(self.session))
            return
        if events & selectors.EVENT_WRITE and peer.outgoing:
            self._send(peer, b"")
            if peer.socket is None:
                return
        if not events & selectors.EVENT_READ:
            return
        try:
            data = peer.socket.recv(65536)
        except BlockingIOError:
            return
        except OSError as error:
            self._fail(peer, "receive failed: %s" % error)
            return
        if not data:
            self._fail(peer, "the server closed the connection in state %s" % peer.state)
            return
        try:
            messages = peer.reader.feed(data)
        except Failure as failure:
            self._fail(peer, str(failure))
            return
        for kind, whole in messages:
            if peer.socket is None:
                return
            self._handle(peer, kind, whole)

    def _handle(self, peer, kind, whole):
        if peer.state == "informing" and kind == SESSION_INFO:
            host, port = peer.socket.getsockname()[:2]
            self._send(peer, ACKNOWLEDGE + authenticate(digest(self.password, host, port), peer.program))
            peer.state = "authenticating"
        elif peer.state == "authenticating" and kind == ACCEPTED and len(whole) == 2:
            peer.state = "authenticated"
        elif peer.state == "ready" and kind == INSTRUCTIONS_REQUEST and len(whole) == 6:
            sequence = struct.unpack_from("<I", whole, 2)[0]
            hole = self.group.first_missing()
            start, length = hole if hole is not None else (END_OF_SERIES, 0)
            self._send(peer, instructions(sequence, start, length))
            peer.instructions_answered += 1
        elif peer.state == "ready" and kind == MULTICAST_FINISHED and len(whole) == 6:
            peer.result = struct.unpack_from("<I", whole, 2)[0]
            self._leave(peer, "gone")
        elif peer.state == "ready" and kind == RECAST_FINISHED:
            pass
        else:
            self._fail(peer, "unexpected message of type %d (%d bytes) in state %s" % (kind, len(whole), peer.state))

    def _declare_ready(self):
        with self.lock:
            target = self.ready_target
        for peer in self.peers[:target]:
            if peer.state == "authenticated":
                self._send(peer, READY)
                if peer.socket is not None:
                    peer.state = "ready"
                    self.last_ready_time = time.time()

    def _acknowledge(self, marker):
        """Each distinct announcement or pass end once; a repeat of the one just acknowledged
        is not acknowledged again, as a stray acknowledgement would answer a later one."""
        for peer in self.peers:
            if peer.state == "ready" and peer.last_marker != marker:
                peer.last_marker = marker
                self._send(peer, ACKNOWLEDGE)
