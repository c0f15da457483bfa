"""What the whole-session tests share: generated images, brantis-server and brantis-client as
child processes, a listener on the multicast group, and bounded waits.

Every test runs inside a private network namespace (scripts/netns-run makes one); the harness
refuses to run anywhere else, so that no datagram of a test leaves the machine. Every wait has
a time-out, and every process started here is killed when the test ends.

By default every program runs on loopback in the test's own namespace. A server or client can
also be started under a prefix of command words (`timeout`, `nsenter` into a namespace of a
testbed) and a client pointed at another server address; such a process is then a tree (the
wrappers and the program), killed whole, and signals meant for the program go to its own PID.
"""

import os
import queue
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SESSION = "e2e-Whole"
PASSWORD = "e2e pass"
GROUP = "239.198.10.10"
PACKET_SIZE = 1472
DATA_BYTES = PACKET_SIZE - 8
TIMEOUT = 60.0
LOG_LINE = re.compile(r"^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M\] ")
SKIPPED = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def script_digest(first):
    """The image digest of the image whose first file is `first`, as scripts/image-digest
    computes it from the files alone."""
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                          "image-digest")
    done = subprocess.run([sys.executable, script, first], capture_output=True, timeout=TIMEOUT, text=True)
    check(done.returncode == 0, "image-digest failed: %s" % done.stderr)
    return done.stdout.strip()


def wait_until(condition, timeout, what):
    """Polls every 20 ms; raises Failure naming `what` when the time-out passes first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise Failure("%s did not happen within %.0f s" % (what, timeout))


def require_private_namespace():
    """Only loopback may exist: the test then cannot send anything off this host."""
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        raise Failure("run these tests through scripts/netns-run (interfaces here: %s)" % ", ".join(interfaces))


def exit_statuses(source_root):
    """The client's exit statuses by name, read from its header so that the two stay in step."""
    statuses = {}
    with open(os.path.join(source_root, "client", "exit_status.h")) as header:
        for name, value in re.findall(r"^\s*(Exit\w+)\s*=\s*(\d+)", header.read(), re.M):
            statuses[name] = int(value)
    check("ExitSuccess" in statuses and "ExitMismatch" in statuses, "client/exit_status.h was not understood")
    return statuses


def descendants(pid):
    """Every process below pid, read from /proc (the children of each of its threads)."""
    found = []
    pending = [pid]
    while pending:
        current = pending.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % current)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (current, task)) as children:
                    for child in children.read().split():
                        found.append(int(child))
                        pending.append(int(child))
            except OSError:
                continue
    return found


def kill_tree(pid):
    """SIGKILL to pid and to every process below it, each by its own PID."""
    for target in descendants(pid) + [pid]:
        try:
            os.kill(target, signal.SIGKILL)
        except ProcessLookupError:
            pass


def program_pid(pid, program):
    """The PID of `program` itself at or below pid (wrappers may stand above it), or None."""
    wanted = os.path.realpath(program)
    for candidate in [pid] + descendants(pid):
        try:
            if os.readlink("/proc/%d/exe" % candidate) == wanted:
                return candidate
        except OSError:
            continue
    return None


def signal_program(process, program, number):
    """Sends signal `number` to the program under `process` (itself when it has no wrapper)."""
    target = program_pid(process.pid, program)
    check(target is not None, "%s is not running under process %d" % (program, process.pid))
    os.kill(target, number)


class Image:
    """Random bytes written as a first file and numbered continuation files."""

    def __init__(self, folder, sizes, seed=20261218):
        generator = random.Random(seed)
        self.data = generator.randbytes(sum(sizes))
        self.first = os.path.join(folder, "image.zev")
        self.files = [self.first] + [os.path.join(folder, "image.%d" % n) for n in range(1, len(sizes))]
        start = 0
        for path, size in zip(self.files, sizes):
            with open(path, "wb") as out:
                out.write(self.data[start:start + size])
            start += size

    def __len__(self):
        return len(self.data)

    def copy_to(self, path, change=None):
        """Writes the image to path; change(bytearray) may damage it first."""
        data = bytearray(self.data)
        if change is not None:
            change(data)
        with open(path, "wb") as out:
            out.write(data)

    def same_as(self, path):
        """None when the file holds exactly the image, else what differs."""
        if not os.path.exists(path):
            return "%s does not exist" % path
        with open(path, "rb") as restored:
            data = restored.read()
        if len(data) != len(self.data):
            return "%s has %d bytes, the image %d" % (path, len(data), len(self.data))
        if data != self.data:
            first = next(n for n in range(len(data)) if data[n] != self.data[n])
            return "%s differs from the image first at byte %d" % (path, first)
        return None


class Server:
    """brantis-server as a child process, its standard output read line by line.

    `prefix` goes before the program's command line; `tcp_port` 0 lets the system choose (the
    group's port is the TCP port); `packet_delay` is the pause between datagrams in seconds;
    `options` follow the positional arguments; `session` is the session's name.
    `timeline` holds (arrival time, line) for every line, for measuring when something was
    logged."""

    def __init__(self, program, image, auto_start, resolver_port, prefix=(), tcp_port=0, packet_delay=0.0,
                 options=(), session=SESSION):
        delay = "%.6f" % packet_delay if packet_delay else "0"
        arguments = [image.first, session, PASSWORD, str(auto_start), str(PACKET_SIZE), str(tcp_port), "", "0",
                     delay, str(resolver_port)] + list(options)
        self.program = program
        self.wrapped = bool(prefix)
        self.process = subprocess.Popen(list(prefix) + [program] + arguments, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.timeline = []
        self.stderr = b""
        self._done = threading.Event()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="replace")
            self.timeline.append((time.monotonic(), line))
            self.lines.put(line)
        self.lines.put(None)

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()
        self._done.set()

    def output(self):
        return "".join(self.seen)

    def wait_for_line(self, pattern, timeout=TIMEOUT):
        """The first line from now on that matches; the lines before it are kept in `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            check(left > 0, "no server line matching %r within %.0f s; output so far:\n%s"
                  % (pattern, timeout, self.output()))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, "the server's output ended before a line matching %r:\n%s%s"
                  % (pattern, self.output(), self.stderr.decode(errors="replace")))
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def command(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def signal(self, number):
        """Sends a signal to brantis-server itself, not to a wrapper."""
        signal_program(self.process, self.program, number)

    def clients_table(self):
        """Rows of the `clients` reply, each a list of its cells."""
        self.command("clients")
        self.wait_for_line(r"^IP\s+Status\s+Information\s+Program\s+Operation\s+Waits\s+Lost$")
        rows = []
        while True:
            line = self.wait_for_line(r"")
            if re.match(r"^\d+ clients?$", line.strip()):
                return rows
            rows.append(re.split(r"\s{2,}", line.rstrip("\n")))

    def exit_status(self, timeout=TIMEOUT):
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the server did not exit within %.0f s; output:\n%s" % (timeout, self.output()))
        self._done.wait(timeout)
        self.rest_of_output()
        return status

    def rest_of_output(self):
        while True:
            try:
                line = self.lines.get(timeout=TIMEOUT)
            except queue.Empty:
                return
            if line is None:
                return
            self.seen.append(line)

    def check_output_lines(self):
        """Standard output holds log lines and the replies to commands, nothing else."""
        for line in self.seen:
            reply = re.match(r"^(IP\s|\d{1,3}(\.\d{1,3}){3}:\d+\s|\d+ clients?$|\w[\w-]*: )", line)
            check(LOG_LINE.match(line) or reply, "a server line that is neither log nor reply: %r" % line)
            check(PASSWORD not in line, "the password appears in the server's output")

    def kill(self):
        if self.process.poll() is None:
            if self.wrapped:
                kill_tree(self.process.pid)
            else:
                self.process.kill()
            self.process.wait(timeout=TIMEOUT)


class Client:
    """brantis-client as a child process; its summary and messages are collected at the end.

    `server` is the address it looks the session up at; `prefix` goes before its command line;
    `extra` holds more options, put before the session name, `session`."""

    def __init__(self, program, target, resolver_port, validate=False, name="e2e-client", drop=0.0,
                 write_delay_us=0, server="127.0.0.1", prefix=(), extra=(), session=SESSION):
        self.target = target
        self.name = name
        self.program = program
        self.wrapped = bool(prefix)
        arguments = list(prefix) + [program, "--server", server, "--resolver-port", str(resolver_port),
                                    "--program", name]
        if validate:
            arguments.append("--validate")
        if drop:
            arguments += ["--test-drop-fraction", "%g" % drop]
        if write_delay_us:
            arguments += ["--test-write-delay-us", str(write_delay_us)]
        arguments += list(extra) + [session, target]
        environment = dict(os.environ, BRANTIS_PASSWORD=PASSWORD)
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        self.stdout = ""
        self.stderr = ""
        self.status = None

    def finish(self, timeout=TIMEOUT):
        """The exit status, once the client has exited (killed when the time-out passes)."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._kill()
            out, err = self.process.communicate(timeout=TIMEOUT)
            raise Failure("client %s did not exit within %.0f s; standard error:\n%s"
                          % (self.name, timeout, err.decode(errors="replace")))
        self.stdout = out.decode(errors="replace")
        self.stderr = err.decode(errors="replace")
        self.status = self.process.returncode
        return self.status

    def summary(self):
        """The one summary line on standard output."""
        lines = [line for line in self.stdout.splitlines() if line.strip()]
        check(len(lines) == 1, "client %s printed %d lines on standard output, not one summary:\n%s"
              % (self.name, len(lines), self.stdout))
        return lines[0]

    def describe(self):
        return "client %s exited %s\n  stdout: %s\n  stderr: %s" % (self.name, self.status, self.stdout.strip(),
                                                                  self.stderr.strip().replace("\n", "\n          "))

    def signal(self, number):
        """Sends a signal to brantis-client itself, not to a wrapper."""
        signal_program(self.process, self.program, number)

    def _kill(self):
        if self.wrapped:
            kill_tree(self.process.pid)
        else:
            self.process.kill()

    def kill(self):
        if self.process.poll() is None:
            self._kill()
            self.process.communicate(timeout=TIMEOUT)


class GroupListener:
    """Counts the data datagrams on the group, by the highest image position seen so far.

    It joins on the interface with address `interface`, with a fresh UDP socket of its own or
    the one given (made in another network namespace, for one)."""

    def __init__(self, port, interface="127.0.0.1", sock=None):
        self.socket = sock if sock is not None else socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.socket.bind((GROUP, port))
        membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(interface))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.lock = threading.Lock()
        self.highest_end = 0
        self.data_datagrams = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.socket], [], [], 0.05)
            if not ready:
                continue
            datagram, sender = self.socket.recvfrom(65536)
            if len(datagram) <= 8:
                continue
            position = struct.unpack("<Q", datagram[:8])[0]
            if position >= 0xFFFFFFFFFFFFFFFE:
                continue
            with self.lock:
                self._count(position, position + len(datagram) - 8, sender[0])

    def _count(self, position, end, sender):
        """One data datagram for [position, end) from address `sender`; called under the lock."""
        del position, sender
        self.data_datagrams += 1
        self.highest_end = max(self.highest_end, end)

    def highest(self):
        with self.lock:
            return self.highest_end

    def close(self):
        self.stopping.set()
        self.thread.join(TIMEOUT)
        self.socket.close()


class Session:
    """One test's folder, image, server and clients; everything is killed and removed on exit."""

    def __init__(self, programs, sizes):
        self.server_program, self.client_program = programs
        self.folder = tempfile.mkdtemp(prefix="brantis-e2e-")
        self.image = Image(self.folder, sizes)
        self.resolver_port = 31527
        self.server = None
        self.clients = []
        self.listeners = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for client in self.clients:
            client.kill()
        if self.server is not None:
            self.server.kill()
        for listener in self.listeners:
            listener.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def path(self, name):
        return os.path.join(self.folder, name)

    def start_server(self, auto_start, **options):
        """The server, once it has started; an earlier one of this test is killed first."""
        if self.server is not None:
            self.server.kill()
        self.server = Server(self.server_program, self.image, auto_start, self.resolver_port, **options)
        self.server.wait_for_line(r"\] Server Started\.$")
        return self.server

    def start_client(self, target_name, **options):
        client = Client(self.client_program, self.path(target_name), self.resolver_port, **options)
        self.clients.append(client)
        return client

    def listen_to_group(self):
        """A listener on the session's group, joined before the multicast starts."""
        listener = GroupListener(self.look_up())
        self.listeners.append(listener)
        return listener

    def look_up(self):
        """The server's TCP port by the resolver; with multicast port 0 the group uses it too."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.2)
        try:
            for _ in range(int(TIMEOUT / 0.2)):
                probe.sendto(b"\0\0" + SESSION.encode(), ("127.0.0.1", self.resolver_port))
                try:
                    answer, _ = probe.recvfrom(64)
                except socket.timeout:
                    continue
                check(len(answer) == 8, "a resolver answer of %d bytes" % len(answer))
                return struct.unpack("<II", answer)[1]
            raise Failure("the resolver did not answer")
        finally:
            probe.close()


def run_scenario_command(argv, scenarios, statuses):
    """The main of a scenario script: `SCRIPT FIRST-PROGRAM CLIENT SCENARIO`, where `scenarios`
    maps a name to (run, image sizes) and the first program is the session's server (the
    headless one or the window). Fills `statuses` with the client's exit statuses by name and
    returns the process's exit status: 0 passed, 1 failed, 2 usage, SKIPPED."""
    if len(argv) != 4 or argv[3] not in scenarios:
        print("usage: %s SERVER CLIENT {%s}" % (os.path.basename(argv[0]), ",".join(scenarios)), file=sys.stderr)
        return 2
    server_program, client_program, scenario = argv[1:]
    try:
        require_private_namespace()
        source_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        statuses.update(exit_statuses(source_root))
        run, sizes = scenarios[scenario]
        with Session((server_program, client_program), sizes) as session:
            run(session)
    except Skip as skip:
        print("SKIPPED: %s" % skip)
        return SKIPPED
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    print("%s passed" % scenario)
    return 0
