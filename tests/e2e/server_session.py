#!/usr/bin/env python3
"""A whole client session against brantis-server, played with raw protocol bytes on loopback.

Runs the program on a small generated image (a first file and one continuation file), finds
the session through the resolver, connects, asks for the session information, acknowledges,
authenticates with the MD5 digest, becomes ready, fetches pieces of the image over TCP and
checks them byte for byte, reads the `clients` table, stops the server, and ends the program
with SIGTERM. A second run checks that the end of standard input does not end the server and
that SIGINT does. The usage requests and their exit statuses are checked first.

Every wait has a time-out; the server is killed at the end whatever happened.
"""

import hashlib
import os
import queue
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SESSION = "e2e-Session"
PASSWORD = "pass word"
PROGRAM = "e2e-client"
PACKET_SIZE = 1400
FIRST_FILE_SIZE = 70000
SECOND_FILE_SIZE = 30000
TIMEOUT = 20.0
LOG_LINE = re.compile(r"^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M\] ")
USAGE = ("usage: brantis-server <filename> <multicastsessionname> <password> <autostart> <packetsize> "
         "<tcpport> <multicastaddress> <multicastport> <packetdelay>")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Server:
    """brantis-server as a child process, its standard output read line by line."""

    def __init__(self, program, arguments):
        self.process = subprocess.Popen([program] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = b""
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8"))
        self.lines.put(None)

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_for_line(self, pattern, timeout=TIMEOUT):
        """The first line from now on that matches; lines before it are kept in `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            check(left > 0, "no line matching %r within %.0f s; output so far:\n%s"
                  % (pattern, timeout, "".join(self.seen)))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, "the output ended before a line matching %r:\n%s" % (pattern, "".join(self.seen)))
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def command(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def close_input(self):
        self.process.stdin.close()

    def exit_status(self, timeout=TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the server did not exit within %.0f s" % timeout)

    def rest_of_output(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                continue
            if line is None:
                return
            self.seen.append(line)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)


def free_udp_port():
    """A UDP port free on the IPv6 wildcard (which covers IPv4 too), chosen by the system."""
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        probe.bind(("::", 0))
    except OSError:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("0.0.0.0", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def look_up(resolver_port, name):
    """The TCP port the resolver answers for the name, asking every 200 ms."""
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(0.2)
    try:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            client.sendto(b"\0\0" + name.encode(), ("127.0.0.1", resolver_port))
            try:
                answer, _ = client.recvfrom(64)
            except socket.timeout:
                continue
            check(len(answer) == 8, "the answer has %d bytes, not 8" % len(answer))
            zero, port = struct.unpack("<II", answer)
            check(zero == 0, "the answer does not begin with four zero bytes")
            return port
        raise Failure("the resolver did not answer a look-up for %r" % name)
    finally:
        client.close()


def no_answer(resolver_port, datagram):
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(0.5)
    try:
        client.sendto(datagram, ("127.0.0.1", resolver_port))
        client.recvfrom(64)
        return False
    except socket.timeout:
        return True
    finally:
        client.close()


class Control:
    """One raw control connection."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def send(self, payload):
        self.socket.sendall(payload)

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            check(chunk, "the server closed the connection in the middle of a message")
            data += chunk
        return data

    def read_message(self):
        """(type, whole message) of the next server message, short or long form."""
        first = self.read_exactly(2)
        if first[0] & 0x80:
            rest = self.read_exactly(2)
            length = (first[0] & 0x7F) * 256 + rest[0]
            check(rest[1] == 0, "the reserved byte of a long message is not 0")
            return first[1], first + rest + self.read_exactly(length - 4)
        length = first[0]
        check(length >= 2, "a short message of length %d" % length)
        return first[1], first + self.read_exactly(length - 2)

    def status(self):
        kind, message = self.read_message()
        check(len(message) == 2, "a status reply of %d bytes" % len(message))
        return kind

    def refusal_after_garbage(self, request):
        self.socket.settimeout(0.5)
        try:
            for _ in range(20):
                self.send(request)
                try:
                    return self.status()
                except socket.timeout:
                    continue
            raise Failure("no request was answered after the lost framing")
        finally:
            self.socket.settimeout(TIMEOUT)

    def closed_by_server(self):
        """True when the server ends the connection (replies still under way are passed over)."""
        deadline = time.monotonic() + TIMEOUT
        try:
            while time.monotonic() < deadline:
                if self.socket.recv(4096) == b"":
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            pass
        return False

    def close(self):
        self.socket.close()


def session_info_request(name):
    body = bytes([2]) + name.encode() + b"\0"
    return bytes([len(body) + 1]) + body


def authenticate(control, password, operation=1, program=PROGRAM, corrupt=False):
    host, port = control.socket.getsockname()[:2]
    digest = hashlib.md5(password.encode("latin-1") + struct.pack("!H", port) + socket.inet_aton(host)).digest()
    if corrupt:
        digest = bytes([digest[0] ^ 1]) + digest[1:]
    body = bytes([1]) + digest + bytes([operation]) + program.encode() + b"\0"
    control.send(bytes([len(body) + 1]) + body)


def data_request(position, count):
    return struct.pack("<BBQH", 12, 7, position, count)


def fetch(control, position, count):
    """The bytes of a data reply, or the status code when the server refused."""
    control.send(data_request(position, count))
    kind, message = control.read_message()
    if kind != 135:
        check(len(message) == 2, "a refusal of %d bytes" % len(message))
        return kind
    check(len(message) == 12 + count, "a data reply of %d bytes for %d" % (len(message), count))
    check(struct.unpack("<Q", message[4:12])[0] == position, "the reply names another position")
    return message[12:]


def clients_table(server):
    """The lines of the `clients` reply."""
    server.command("clients")
    header = server.wait_for_line(r"^IP\s+Status\s+Information\s+Program\s+Operation\s+Waits\s+Lost$")
    rows = []
    while True:
        line = server.wait_for_line(r"")
        if re.match(r"^\d+ clients?$", line.strip()):
            return header, rows, int(line.split()[0])
        rows.append(re.split(r"\s{2,}", line.rstrip("\n")))


def check_usage(program):
    for request in ["/?", "-?", "?", "--help", "-h"]:
        done = subprocess.run([program, request], capture_output=True, timeout=TIMEOUT)
        check(done.returncode == 0, "%s exits with %d" % (request, done.returncode))
        printed = done.stdout.decode()
        if request.startswith("--") or request == "-h":
            # The Linux forms print the help of both forms (tests/e2e/command_line.py checks it).
            check(printed.startswith("usage: brantis-server [OPTIONS]") and "--adaptive-pacing" in printed,
                  "%s prints %r" % (request, done.stdout))
        else:
            check(printed.strip() == USAGE, "%s prints %r" % (request, done.stdout))
    done = subprocess.run([program], capture_output=True, timeout=TIMEOUT)
    check(done.returncode not in (0,) and done.returncode <= 255, "no file name exits with %d" % done.returncode)
    check(USAGE in done.stderr.decode(), "no file name prints no usage on standard error")
    check(done.stdout == b"", "no file name writes to standard output")


def check_output_lines(server):
    """Standard output holds log lines and the replies to commands, nothing else."""
    for line in server.seen:
        reply = re.match(r"^(IP\s|127\.0\.0\.1:\d+\s|\d+ clients?$|unknown command )", line)
        check(LOG_LINE.match(line) or reply, "a line that is neither log nor reply: %r" % line)
        check(PASSWORD not in line, "the password appears in the output")
    check(PASSWORD.encode() not in server.stderr, "the password appears on standard error")


def main_session(program, folder, image):
    resolver_port = free_udp_port()
    server = Server(program, [os.path.join(folder, "image"), SESSION, PASSWORD, "0", str(PACKET_SIZE), "0",
                              "", "0", "0", str(resolver_port)])
    try:
        server.wait_for_line(r"\] Server Started\.$")
        with open("/proc/%d/cmdline" % server.process.pid, "rb") as arguments:
            check(PASSWORD.encode() not in arguments.read(), "the password stays in the process's arguments")

        check(no_answer(resolver_port, b"\0\0other"), "a look-up for another session was answered")
        check(no_answer(resolver_port, b"\0"), "a one-byte datagram was answered")
        tcp_port = look_up(resolver_port, SESSION.upper())
        check(0 < tcp_port < 65536, "the resolver answers the port %d" % tcp_port)

        control = Control(tcp_port)
        control.send(session_info_request("no such session"))
        check(control.status() == 133, "a session information request for another name was not refused with 133")
        control.send(session_info_request(SESSION.lower()))
        kind, info = control.read_message()
        check(kind == 130, "the session information request got type %d" % kind)
        packet_size, multicast_port = struct.unpack("<IH", info[2:8])
        check(packet_size == PACKET_SIZE, "packet size %d" % packet_size)
        check(multicast_port == tcp_port, "multicast port %d stands for the TCP port %d" % (multicast_port, tcp_port))
        check(info[8:] == b"239.198.10.10\0", "multicast address %r" % info[8:])
        control.send(bytes([2, 128]))

        check(fetch(control, 0, 16) == 132, "a data request before the authentication was served")
        authenticate(control, PASSWORD, corrupt=True)
        check(control.status() == 132, "a wrong digest was accepted")
        authenticate(control, PASSWORD)
        check(control.status() == 128, "the right digest was refused")
        control.send(bytes([2, 8]))

        # A second client that misbehaves costs only itself.
        rogue = Control(tcp_port)
        rogue.send(b"\x00\xff\xfe\x41")
        # Lost framing discards whatever input is pending, so the request that follows may go
        # with it: it is repeated until one is answered.
        check(rogue.refusal_after_garbage(data_request(0, 16)) == 132, "the rogue client's data request was served")
        rogue.send(bytes([2, 9]))
        check(rogue.closed_by_server(), "a message of an unknown type did not close the connection")
        rogue.close()

        for position, count in [(0, 1000), (FIRST_FILE_SIZE - 700, 2000), (len(image) - 1000, 1000), (12345, 32755)]:
            data = fetch(control, position, count)
            check(data == image[position:position + count], "the bytes at %d differ from the image" % position)
        check(fetch(control, len(image) - 10, 20) == 137, "a request past the end was not refused with 137")
        check(fetch(control, 0, 32756) == 137, "a request above 32755 bytes was not refused with 137")

        # A dual-stack listener sees an IPv4 client as its IPv4-mapped IPv6 address; the table
        # shows it as the IPv4 address it is, with the port after a colon.
        local = "127.0.0.1:%d" % control.socket.getsockname()[1]
        _, rows, count = clients_table(server)
        check(count == len(rows), "the count line says %d for %d rows" % (count, len(rows)))
        mine = [row for row in rows if row[0] == local]
        check(len(mine) == 1, "the table has no row for %s: %r" % (local, rows))
        check(mine[0][1:5] == ["Ready", "-", PROGRAM, "Restore"], "the client's row reads %r" % mine[0])
        check(mine[0][5:] == ["-", "-"], "the counters read %r" % mine[0][5:])

        server.command("no-such-command")
        server.wait_for_line(r"^unknown command \"no-such-command\"")

        server.command("stop")
        server.wait_for_line(r"\] Server Stopped\.$")
        check(control.closed_by_server(), "stopping the server left the client connected")
        control.close()

        server.process.send_signal(signal.SIGTERM)
        status = server.exit_status()
        check(status == 0, "SIGTERM ends the server with status %d; standard error:\n%s"
              % (status, server.stderr.decode(errors="replace")))
        server.rest_of_output()
        check_output_lines(server)
    finally:
        server.kill()


def input_closed_session(program, folder):
    resolver_port = free_udp_port()
    server = Server(program, [os.path.join(folder, "image"), SESSION, "", "0", "0", "0", "", "0", "0",
                              str(resolver_port)])
    try:
        server.wait_for_line(r"\] Server Started\.$")
        server.close_input()
        # Still serving after the end of its input.
        look_up(resolver_port, SESSION)
        server.process.send_signal(signal.SIGINT)
        status = server.exit_status()
        check(status == 0, "SIGINT ends the server with status %d; standard error:\n%s"
              % (status, server.stderr.decode(errors="replace")))
        server.rest_of_output()
        check(any(re.search(r"\] Server Stopped\.$", line) for line in server.seen), "SIGINT did not stop the server")
    finally:
        server.kill()


def main():
    if len(sys.argv) != 2:
        print("usage: server_session.py <path of brantis-server>", file=sys.stderr)
        return 2
    program = sys.argv[1]
    generator = random.Random(20261217)
    image = bytes(generator.getrandbits(8) for _ in range(FIRST_FILE_SIZE + SECOND_FILE_SIZE))
    with tempfile.TemporaryDirectory(prefix="brantis-e2e-") as folder:
        with open(os.path.join(folder, "image.zev"), "wb") as first:
            first.write(image[:FIRST_FILE_SIZE])
        with open(os.path.join(folder, "image.1"), "wb") as second:
            second.write(image[FIRST_FILE_SIZE:])
        try:
            check_usage(program)
            main_session(program, folder, image)
            input_closed_session(program, folder)
        except Failure as failure:
            print("FAILED: %s" % failure, file=sys.stderr)
            return 1
    print("e2e session passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
