"""What the stress scenarios share beyond the session harness: brantis-server with its packet
delay in reach, brantis-client with the password passed any of three ways, look-ups that may
go unanswered, a watch on the group that tells the server's datagrams from anyone else's, the
server's descriptors and resident memory, and one place that ends every child process when a
scenario ends.
"""

import os
import queue
import re
import socket
import struct
import subprocess
import threading
import time

from session_harness import LOG_LINE, TIMEOUT, Client, Failure, GroupListener, check, wait_until

CLIENTS_HEADER = r"^IP\s+Status\s+Information\s+Program\s+Operation\s+Waits\s+Lost$"
PROGRESS_LINE = re.compile(r"\] Progress \d+%: ")
SERVER_ADDRESS = "127.0.0.1"


class StressServer:
    """brantis-server as a child process: every line of its output is kept for counting and
    searching, and handed once, in order, to the waits for a line."""

    def __init__(self, program, image_first, session, password, auto_start, packet_delay=0.0, resolver_port=31527):
        arguments = [image_first, session, password, str(auto_start), "1472", "0", "", "0", "%.6f" % packet_delay,
                     str(resolver_port)]
        self.process = subprocess.Popen([program] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()  # guards lines between the reader thread and the scenario
        self.stderr = b""
        self.fresh = queue.Queue()
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    @property
    def pid(self):
        return self.process.pid

    def _read_stdout(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="replace")
            with self.lock:
                self.lines.append(line)
            self.fresh.put(line)
        self.fresh.put(None)

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def line_count(self):
        with self.lock:
            return len(self.lines)

    def output(self, since=0):
        with self.lock:
            return "".join(self.lines[since:])

    def wait_for_line(self, pattern, timeout=TIMEOUT):
        """The first line arriving from now on (after those already taken) that matches."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            check(left > 0, "no server line matching %r within %.0f s; output:\n%s" % (pattern, timeout,
                                                                                       self.output()[-4000:]))
            try:
                line = self.fresh.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, "the server's output ended before a line matching %r; exit %s:\n%s%s"
                  % (pattern, self.process.poll(), self.output()[-4000:], self.stderr.decode(errors="replace")))
            if re.search(pattern, line):
                return line

    def command(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def clients_table(self, timeout=TIMEOUT):
        """Rows of the `clients` reply, each a list of its cells, and the count its last line gives."""
        self.command("clients")
        self.wait_for_line(CLIENTS_HEADER, timeout)
        rows = []
        while True:
            line = self.wait_for_line(r"", timeout)
            counted = re.match(r"^(\d+) clients?$", line.strip())
            if counted:
                return rows, int(counted.group(1))
            rows.append(re.split(r"\s{2,}", line.rstrip("\n")))

    def alive(self):
        return self.process.poll() is None

    def exit_status(self, timeout=TIMEOUT):
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the server did not exit within %.0f s; output:\n%s" % (timeout, self.output()[-4000:]))
        for reader in self.readers:
            reader.join(timeout)
        return status

    def check_lines(self, secret):
        """Every line is a log line or a reply to a command; the secret appears in none of them."""
        with self.lock:
            lines = list(self.lines)
        for line in lines:
            reply = re.match(r"^(IP\s|127\.0\.0\.\d+:\d+\s|\d+ clients?$|\w[\w-]*: )", line)
            check(LOG_LINE.match(line) or reply, "a server line that is neither log nor reply: %r" % line)
            check(secret not in line, "the password appears in the server's output: %r" % line)
        check(secret.encode() not in self.stderr, "the password appears on the server's standard error")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)


class StressClient(Client):
    """The harness's client with a command line of its own: the session is named, and the
    password goes by "environment", "argument" (--password) or "file" (--password-file)."""

    def __init__(self, program, session, target, resolver_port, password, name, password_by="environment",
                 folder=None, extra=(), quiet=True, server="127.0.0.1"):
        self.name = name
        self.target = target
        self.program = program
        self.wrapped = False
        arguments = [program, "--server", server, "--resolver-port", str(resolver_port), "--program", name]
        if quiet:
            arguments.append("--quiet")
        environment = dict(os.environ)
        environment.pop("BRANTIS_PASSWORD", None)
        if password_by == "environment":
            environment["BRANTIS_PASSWORD"] = password
        elif password_by == "argument":
            arguments += ["--password", password]
        else:
            path = os.path.join(folder, "%s.password" % name)
            with open(path, "w") as out:
                out.write(password + "\n")
            arguments += ["--password-file", path]
        arguments += list(extra) + [session, target]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        self.stdout = ""
        self.stderr = ""
        self.status = None

    @property
    def pid(self):
        return self.process.pid


class Children:
    """Every process and closable a scenario makes; all of them go when the scenario ends."""

    def __init__(self):
        self.processes = []
        self.closables = []

    def end(self):
        for closable in reversed(self.closables):
            try:
                closable.close()
            except OSError:
                pass
        for process in reversed(self.processes):
            process.kill()

    def add(self, process):
        self.processes.append(process)
        return process

    def closing(self, closable):
        self.closables.append(closable)
        return closable


def expect_restored(client, image, timeout=TIMEOUT):
    """The client ended with success and its file holds exactly the image; the file is then
    removed, so that many sessions need the room of one."""
    check(client.finish(timeout) == 0, client.describe())
    difference = image.same_as(client.target)
    check(difference is None, "client %s: %s" % (client.name, difference))
    os.remove(client.target)


def look_up(resolver_port, session, tries=5, wait=0.2):
    """The TCP port the resolver answers, or None when it stays silent for every try."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(wait)
    try:
        for _ in range(tries):
            probe.sendto(b"\0\0" + session.encode(), ("127.0.0.1", resolver_port))
            try:
                answer, _ = probe.recvfrom(64)
            except socket.timeout:
                continue
            check(len(answer) == 8, "a resolver answer of %d bytes" % len(answer))
            return struct.unpack("<II", answer)[1]
        return None
    finally:
        probe.close()


def port_of(resolver_port, session):
    port = look_up(resolver_port, session, tries=int(TIMEOUT / 0.2))
    check(port is not None, "the resolver does not answer a look-up for %r" % session)
    return port


def command_line(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as arguments:
        return arguments.read()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        found = re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M)
    check(found is not None, "no VmRSS in /proc/%d/status" % pid)
    return int(found.group(1))


def ready_programs(server):
    """The Program column of every Ready row, and all the rows of the table."""
    rows, count = server.clients_table()
    check(count == len(rows), "the clients line says %d for %d rows" % (count, len(rows)))
    return [row[3] for row in rows if len(row) >= 7 and row[1] == "Ready"], rows


def wait_ready(server, names, timeout=TIMEOUT):
    """Until every named client shows Ready in the server's table."""
    wait_until(lambda: set(names) <= set(ready_programs(server)[0]), timeout, "Ready of %s" % ", ".join(names))


class GroupWatch(GroupListener):
    """Watches the session's group: the highest image position the server's datagrams have
    reached, and the data datagrams of any other sender, with how many of those came for
    positions the server had not sent yet."""

    def __init__(self, port):
        # Set before the listener's thread starts counting.
        self.foreign = 0
        self.foreign_ahead = 0
        super().__init__(port)

    def _count(self, position, end, sender):
        if sender == SERVER_ADDRESS:
            self.highest_end = max(self.highest_end, end)
        else:
            self.foreign += 1
            self.foreign_ahead += position >= self.highest_end

    def foreign_counts(self):
        with self.lock:
            return self.foreign, self.foreign_ahead
