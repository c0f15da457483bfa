#!/usr/bin/env python3
"""brantis-server's output when it is the journal's stream: JOURNAL_STREAM names the device and
inode of standard output, as a service manager sets it, and every line then starts with its
priority and carries no time stamp of the server's own; a variable merely inherited, naming
another file, leaves the log's own form.

Standard output and standard error are one pipe here, as the service manager gives one stream
for both. Usage: journal_sessions.py SERVER CLIENT SCENARIO (inside a private namespace).
"""

import os
import re
import subprocess
import sys
import threading

# The helper module is imported from the source tree, which must stay free of caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_harness  # noqa: E402
from session_harness import LOG_LINE, PACKET_SIZE, PASSWORD, SESSION, TIMEOUT, Failure, check  # noqa: E402

SIZES = [1_500_000, 700_003]
STATUS = {}
STAMP = re.compile(r"\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M\]")
PRIORITY = re.compile(r"^<([346])>")


class StreamServer:
    """brantis-server with standard output and standard error on one pipe, JOURNAL_STREAM set to
    the device and inode of `named` (the pipe itself when None)."""

    def __init__(self, session, image_path, auto_start, named=None):
        read_end, write_end = os.pipe()
        status = os.fstat(named if named is not None else write_end)
        environment = dict(os.environ, JOURNAL_STREAM="%d:%d" % (status.st_dev, status.st_ino))
        arguments = [session.server_program, image_path, SESSION, PASSWORD, str(auto_start), str(PACKET_SIZE),
                     "0", "", "0", "0", str(session.resolver_port)]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
                                        env=environment)
        os.close(write_end)
        self.lines = []
        self._condition = threading.Condition()
        self._ended = False
        threading.Thread(target=self._read, args=(read_end,), daemon=True).start()

    def _read(self, descriptor):
        with os.fdopen(descriptor, "rb") as stream:
            for raw in stream:
                with self._condition:
                    self.lines.append(raw.decode("utf-8", errors="replace"))
                    self._condition.notify_all()
        with self._condition:
            self._ended = True
            self._condition.notify_all()

    def wait_for_line(self, pattern):
        with self._condition:
            found = self._condition.wait_for(
                lambda: self._ended or any(re.search(pattern, line) for line in self.lines), timeout=TIMEOUT)
            check(found and any(re.search(pattern, line) for line in self.lines),
                  "no line matching %r; output:\n%s" % (pattern, "".join(self.lines)))

    def finish(self):
        try:
            status = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
            raise Failure("the server did not exit; output:\n%s" % "".join(self.lines))
        with self._condition:
            self._condition.wait_for(lambda: self._ended, timeout=TIMEOUT)
            return status, list(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)


def expect_lines(lines, patterns):
    text = "".join(lines)
    for pattern in patterns:
        check(any(re.search(pattern, line) for line in lines), "no line matching %r in:\n%s" % (pattern, text))


def refused_client(session):
    """A client with a wrong password, under a time-out; the server refuses it."""
    environment = dict(os.environ, BRANTIS_PASSWORD="not the password")
    return subprocess.Popen(["timeout", "-s", "KILL", str(int(TIMEOUT)), session.client_program, "--server",
                             "127.0.0.1", "--resolver-port", str(session.resolver_port), "--program", "wrong",
                             SESSION, session.path("refused.img")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=environment)


def serve_one_client(session, server, before_client):
    """The lines of a session that restores one client once before_client(server) has returned;
    the server is to end with 0 after it."""
    try:
        before_client(server)
        client = session.start_client("restored.img")
        check(client.finish() == STATUS["ExitSuccess"], "%s; expected ExitSuccess" % client.describe())
        status, lines = server.finish()
    finally:
        server.kill()
    check(status == 0, "the server exited with %d; output:\n%s" % (status, "".join(lines)))
    return lines


def journal(session):
    """A session whose output is the journal: info, warning and error lines by their priorities,
    none with a time stamp of the server's; the client's joining, readiness and leaving are told."""
    def before_client(server):
        server.wait_for_line(r"^<6>Server Started\.$")
        wrong = refused_client(session)
        try:
            server.wait_for_line(r"^<4>\S+: Authentication refused")
        finally:
            wrong.kill()
            wrong.wait(timeout=TIMEOUT)

    lines = serve_one_client(session, StreamServer(session, session.image.first, -1), before_client)
    for line in lines:
        check(PRIORITY.match(line), "a line without its priority: %r" % line)
        check(not STAMP.search(line), "a line with a time stamp of the server's: %r" % line)
    expect_lines(lines, [r"^<6>\S+: Client joined \(e2e-client\)\.$", r"^<6>Multicast Started\.$",
                         r"^<6>\S+: Client ready \(e2e-client\)\.$", r"^<6>Multicast Stopped\.$",
                         r"^<6>\S+: Client left: the connection ended\.$", r"^<6>Server Stopped\.$"])
    check(not any("wrong" in line for line in lines if "Client " in line),
          "the refused client's connection was told as a client's:\n%s" % "".join(lines))

    refused = StreamServer(session, session.path("missing.img"), -1)
    try:
        status, lines = refused.finish()
    finally:
        refused.kill()
    check(status == 65, "a start without its image exited with %d; output:\n%s" % (status, "".join(lines)))
    expect_lines(lines, [r"^<3>Abort: ", r"^<3>brantis-server: the server cannot start: "])
    check(all(PRIORITY.match(line) for line in lines), "a line without its priority in:\n%s" % "".join(lines))


def inherited(session):
    """JOURNAL_STREAM inherited by a server whose output goes elsewhere: the log's own form."""
    with open(session.image.first, "rb") as other:
        server = StreamServer(session, session.image.first, -1, named=other.fileno())
        lines = serve_one_client(session, server, lambda started: started.wait_for_line(r"\] Server Started\.$"))
    for line in lines:
        check(LOG_LINE.match(line), "a line not in the log's own form: %r" % line)
    expect_lines(lines, [r"\] Multicast Started\.$", r"\] Server Stopped\.$"])


SCENARIOS = {
    "journal": (journal, SIZES),
    "inherited": (inherited, SIZES),
}


if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
