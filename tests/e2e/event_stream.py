#!/usr/bin/env python3
"""brantis-server --events in whole sessions: every line is checked against
docs/events.schema.json and the events come in the order their happenings did.

    event_stream.py SERVER CLIENT SCENARIO

Scenarios: two-clients (a whole session; its event lines are printed), wrong-password (a
refused client), operator-stop (the operator stops the multicast), service-notify (the same
events tell a service manager, through NOTIFY_SOCKET, that the session serves, how the
multicast goes and that the server stops); and where the events go cannot hold the server:
fifo-without-reader (an events FIFO nobody opens), stuck-reader-quit and stuck-reader-sigterm
(a reader that stopped reading), notify-not-read (a service manager that does not read),
cut-line (an events file whose last line was cut); and SIGHUP: rotated-file (a log rotation
renames the events file and sends SIGHUP), hang-up-without-events (SIGHUP to a server without
an events file). Each runs in a private network namespace
of its own (scripts/netns-run). Exit status 0 passed, 1 failed.
"""

import json
import os
import re
import signal
import socket
import sys

import jsonschema

# The helper module is imported from the source tree, which must stay free of caches.
sys.dont_write_bytecode = True

import session_harness  # noqa: E402
from session_harness import PASSWORD, SESSION, TIMEOUT, Failure, Server, check, wait_until  # noqa: E402

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZES = [1_500_000, 1_500_001, 700_003]
# About a second of multicast for the image above, so that progress events come while it runs.
PACE_S = 0.0004
SLOW_WRITE_US = 500
# The server's own bounds: the wait for an events FIFO's reader, and the exit's wait for the
# events writer.
READER_WAIT_S = 10
EXIT_WAIT_S = 5
# Beyond the exit's wait, with room to spare: a server that has not ended by then is stuck.
STUCK_S = 30
STATUS = {}


def validator():
    with open(os.path.join(SOURCE_ROOT, "docs", "events.schema.json")) as text:
        schema = json.load(text)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def check_documented_examples(check_schema):
    """Every example line in docs/events.md fits the schema, so that the two cannot drift apart."""
    with open(os.path.join(SOURCE_ROOT, "docs", "events.md"), encoding="utf-8") as text:
        blocks = re.findall(r"```json\n(.*?)```", text.read(), re.S)
    examples = [line for block in blocks for line in block.strip().splitlines()]
    check(examples, "docs/events.md shows no examples")
    for line in examples:
        errors = [error.message for error in check_schema.iter_errors(json.loads(line))]
        check(not errors, "the example %s in docs/events.md does not fit the schema: %s" % (line, errors))


def read_events(path, check_schema, skip=0):
    """Every line of the file after the first `skip` as an object, each checked against the
    schema."""
    events = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            if number <= skip:
                continue
            check(line.endswith("\n"), "line %d of the events is not whole: %r" % (number, line))
            event = json.loads(line)
            errors = sorted(check_schema.iter_errors(event), key=str)
            check(not errors, "line %d does not fit the schema: %s\n%s" % (number, line.strip(),
                                                                        "\n".join(e.message for e in errors)))
            events.append(event)
    check(events, "no events were written")
    return events


def start_server(session, auto_start, events_path, **options):
    server = Server(session.server_program, session.image, auto_start, session.resolver_port,
                    options=("--events", events_path), **options)
    session.server = server
    server.wait_for_line(r"\] Server Started\.$")
    return server


def indexes(events, name, **fields):
    return [n for n, event in enumerate(events)
            if event["event"] == name and all(event.get(k) == v for k, v in fields.items())]


def only(events, name, **fields):
    found = indexes(events, name, **fields)
    check(len(found) == 1, "%d %s events with %s, expected one:\n%s" % (len(found), name, fields, dump(events)))
    return found[0]


def dump(events):
    return "\n".join(json.dumps(event, sort_keys=True) for event in events)


def check_frame(events, exit_status):
    """session_started first, session_stopped and then server_stopped with the status last."""
    check(events[0]["event"] == "session_started", "the first event is not session_started:\n%s" % dump(events))
    check(events[0]["session"] == SESSION and events[0]["image_bytes"] == sum(SIZES),
          "session_started names another session or size: %s" % events[0])
    check(events[-1] == dict(events[-1], event="server_stopped", exit_status=exit_status),
          "the last event is not server_stopped with %d:\n%s" % (exit_status, dump(events)))
    check(only(events, "session_stopped") < len(events) - 1, "session_stopped is not before server_stopped")


def check_client(events, program, steps):
    """The client's events, found by its program text, come in the order of steps."""
    ready = only(events, "client_ready", program=program)
    address = events[ready]["address"]
    found = []
    for step in steps:
        if step == "client_connected":
            found.append(only(events, step, address=address))
        else:
            found.append(only(events, step, address=address, program=program))
    check(found == sorted(found), "the events of %s are out of order (%s at %s):\n%s"
          % (program, steps, found, dump(events)))
    return found


def check_multicast(events, verdict, result):
    started = only(events, "multicast_started")
    ended = only(events, "multicast_ended")
    progress = indexes(events, "progress")
    check(progress and started < progress[0] and progress[-1] < ended,
          "progress events are not between the multicast's start and end:\n%s" % dump(events))
    check(events[ended]["verdict"] == verdict and events[ended]["result"] == result,
          "the multicast ended %s with result %s, expected %s with %d"
          % (events[ended]["verdict"], events[ended]["result"], verdict, result))
    return events[started], events[ended]


def two_clients(session, check_schema):
    """A whole session with two clients; its status reply fits the schema too."""
    check_documented_examples(check_schema)
    events_path = session.path("events.jsonl")
    server = start_server(session, -2, events_path, packet_delay=PACE_S)
    server.command("status")
    status = json.loads(server.wait_for_line(r'^\{"'))
    check(not list(check_schema.iter_errors(status)), "the status reply does not fit the schema: %s" % status)
    check(status["server"] == "listening" and status["multicast"] == "idle" and status["session"] == SESSION,
          "the status of a listening server: %s" % status)
    clients = [session.start_client("restored-%d.img" % n, name="client-%d" % n) for n in range(2)]
    for client in clients:
        check(client.finish() == STATUS["ExitSuccess"], client.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    events = read_events(events_path, check_schema)
    with open(events_path, encoding="utf-8") as lines:
        print(lines.read(), end="")
    check_frame(events, 0)
    for n in range(2):
        found = check_client(events, "client-%d" % n, ["client_connected", "client_authenticated", "client_ready",
                                                      "client_gone"])
        # A client that has its image closes its connection; the server waits for that.
        reason = events[found[-1]]["reason"]
        check(reason == "the connection ended", "client-%d left for %r" % (n, reason))
    started, ended = check_multicast(events, "completed", 0)
    check(started["clients_ready"] == 2 and started["image_bytes"] == sum(SIZES), "multicast_started: %s" % started)
    check(ended["bytes_sent"] == sum(SIZES), "a completed multicast sent %d bytes" % ended["bytes_sent"])


def wrong_password(session, check_schema):
    """A client with the wrong password is refused, and reported so; the right one restores."""
    events_path = session.path("events.jsonl")
    server = start_server(session, -1, events_path)
    wrong = session.start_client("refused.img", name="wrong", extra=["--password", PASSWORD + " not"])
    check(wrong.finish() == STATUS["ExitRefused"], "%s; expected ExitRefused" % wrong.describe())
    right = session.start_client("restored.img", name="right")
    check(right.finish() == STATUS["ExitSuccess"], right.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    events = read_events(events_path, check_schema)
    check_frame(events, 0)
    refused = only(events, "client_refused")
    check(events[refused]["reason"] == "wrong password", "refused for %r" % events[refused]["reason"])
    address = events[refused]["address"]
    connected = only(events, "client_connected", address=address)
    gone = only(events, "client_gone", address=address)
    check(connected < refused < gone, "the refused client's events are out of order:\n%s" % dump(events))
    check(not indexes(events, "client_authenticated", address=address), "the refused client authenticated")
    check_client(events, "right", ["client_connected", "client_authenticated", "client_ready", "client_gone"])


def operator_stop(session, check_schema):
    """The operator stops the multicast: its verdict is stopped, with result 1, and the negative
    Auto Start ends the server with 1."""
    events_path = session.path("events.jsonl")
    server = start_server(session, -2, events_path, packet_delay=PACE_S)
    clients = [session.start_client("stopped-%d.img" % n, name="stopped-%d" % n, write_delay_us=SLOW_WRITE_US)
               for n in range(2)]

    def progress_made():
        with open(events_path, encoding="utf-8") as lines:
            return any(json.loads(line).get("bytes_sent", 0) > 0 for line in lines
                       if line.endswith("\n") and '"progress"' in line)

    wait_until(progress_made, TIMEOUT, "a progress event with bytes sent")
    server.command("stop-multicast")
    for client in clients:
        check(client.finish() == STATUS["ExitMulticastFailed"], "%s; expected ExitMulticastFailed" % client.describe())
    check(server.exit_status() == 1, "the server exited with %s, expected 1" % server.process.returncode)
    events = read_events(events_path, check_schema)
    check_frame(events, 1)
    _, ended = check_multicast(events, "stopped", 1)
    check(0 < ended["bytes_sent"] < sum(SIZES), "a stopped multicast sent %d bytes" % ended["bytes_sent"])
    check(ended["reason"] == "stopped by the operator", "stopped for %r" % ended["reason"])


def service_notify(session, check_schema):
    """Under a service manager (NOTIFY_SOCKET set) the server says READY=1 once the session
    serves, a status for the multicast and its end, and STOPPING=1 before it exits; without
    --events too."""
    path = session.path("notify.sock")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    manager.settimeout(TIMEOUT)
    os.environ["NOTIFY_SOCKET"] = path
    try:
        server = Server(session.server_program, session.image, -1, session.resolver_port)
        session.server = server
    finally:
        del os.environ["NOTIFY_SOCKET"]
    notes = []

    def receive_until(word):
        while not any(word in note for note in notes):
            notes.append(manager.recv(4096).decode("utf-8", errors="replace"))

    try:
        receive_until("READY=1")
        client = session.start_client("notified.img", name="notified")
        check(client.finish() == STATUS["ExitSuccess"], client.describe())
        receive_until("STOPPING=1")
    except socket.timeout:
        raise Failure("the service manager was told only:\n%s" % "\n".join(notes))
    finally:
        manager.close()
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    ready = next(n for n, note in enumerate(notes) if "READY=1" in note)
    check("STATUS=Serving session %s on TCP port " % SESSION in notes[ready],
          "READY=1 came without the session's status: %r" % notes[ready])
    ended = [n for n, note in enumerate(notes) if "STATUS=Multicast completed" in note]
    stopping = next(n for n, note in enumerate(notes) if "STOPPING=1" in note)
    check(ended and ready < ended[0] < stopping, "the notifications are out of order:\n%s" % "\n".join(notes))


def stderr_of(server):
    return server.stderr.decode(errors="replace")


def fifo_without_reader(session, check_schema):
    """An events FIFO that nobody opens: the server says that it waits for a reader, serves
    without events once the wait is over, and a client restores the image."""
    fifo = session.path("events.fifo")
    os.mkfifo(fifo, 0o600)
    server = Server(session.server_program, session.image, -1, session.resolver_port, options=("--events", fifo))
    session.server = server
    server.wait_for_line(r"\] Server Started\.$", timeout=READER_WAIT_S + STUCK_S)
    client = session.start_client("restored.img", name="unheard")
    check(client.finish() == STATUS["ExitSuccess"], client.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    said = stderr_of(server)
    for line in ["brantis-server: the events FIFO %s has no reader; waiting up to %d s for one\n"
                 % (fifo, READER_WAIT_S),
                 "brantis-server: no reader opened the events FIFO %s within %d s; serving without events\n"
                 % (fifo, READER_WAIT_S)]:
        check(line in said, "the server did not say %r:\n%s" % (line, said))


def full_fifo(path):
    """A FIFO whose reader never reads, already full: every write to it waits. The reader's
    descriptor, to be closed by the caller."""
    os.mkfifo(path, 0o600)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        for _ in range(100000):
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(writer)
    return reader


def stuck_reader(stop):
    """The events go to a reader that stopped reading: the session serves, and the operator's
    stop (`stop` does it) still ends the server, after the exit's wait, with one line."""
    def run(session, check_schema):
        fifo = session.path("events.fifo")
        reader = full_fifo(fifo)
        try:
            server = start_server(session, 1, fifo)
            client = session.start_client("restored.img", name="unread")
            check(client.finish() == STATUS["ExitSuccess"], client.describe())
        except Failure:
            os.close(reader)
            raise
        try:
            stop(server)
            status = server.exit_status(timeout=EXIT_WAIT_S + STUCK_S)
        finally:
            os.close(reader)
        check(status == 0, "the server exited with %s" % status)
        said = stderr_of(server)
        line = ("brantis-server: the events cannot be written to %s (its reader did not take them within %d s "
                "of the exit); no more events are written there\n" % (fifo, EXIT_WAIT_S))
        check(said.count(line) == 1, "the server did not say once %r:\n%s" % (line, said))
    return run


def notify_not_read(session, check_schema):
    """A service manager whose socket is full and stays so: the notifications are dropped, the
    operator's quit ends the server, and the server says so once."""
    path = session.path("notify.sock")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        for _ in range(100000):
            filler.sendto(b"X=1", socket.MSG_DONTWAIT, path)
    except BlockingIOError:
        pass
    finally:
        filler.close()
    os.environ["NOTIFY_SOCKET"] = path
    try:
        server = Server(session.server_program, session.image, 1, session.resolver_port)
        session.server = server
    finally:
        del os.environ["NOTIFY_SOCKET"]
    try:
        server.wait_for_line(r"\] Server Started\.$")
        server.command("quit")
        status = server.exit_status(timeout=STUCK_S)
    finally:
        manager.close()
    check(status == 0, "the server exited with %s" % status)
    said = stderr_of(server)
    line = "brantis-server: the service manager's socket is full; notifications are dropped until it takes them again\n"
    check(said.count(line) == 1, "the server did not say once %r:\n%s" % (line, said))


def cut_line(session, check_schema):
    """An events file whose last line was cut (a crash, a full disk): the new events start on a
    line of their own, each whole."""
    events_path = session.path("events.jsonl")
    cut = '{"event":"server_stopped","time":"2026-12-31T23:59:59.000Z","exit_sta'
    with open(events_path, "w", encoding="utf-8") as out:
        out.write(cut)
    server = start_server(session, -1, events_path)
    client = session.start_client("restored.img", name="after-the-cut")
    check(client.finish() == STATUS["ExitSuccess"], client.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    with open(events_path, encoding="utf-8") as lines:
        first = lines.readline()
    check(first == cut + "\n", "the cut line became %r" % first)
    events = read_events(events_path, check_schema, skip=1)
    check_frame(events, 0)


def rotated_file(session, check_schema):
    """A log rotation renames the events file and sends SIGHUP: the server goes on, the renamed
    file keeps the events from before the signal, and a new file of the name gets the rest."""
    events_path = session.path("room.events")
    rotated = events_path + ".1"
    server = start_server(session, -1, events_path)
    wait_until(lambda: os.path.exists(events_path) and os.path.getsize(events_path) > 0, TIMEOUT,
               "the first event in the events file")
    os.rename(events_path, rotated)
    server.signal(signal.SIGHUP)
    client = session.start_client("restored.img", name="after-the-rotation")
    check(client.finish() == STATUS["ExitSuccess"], client.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)
    before = read_events(rotated, check_schema)
    check([event["event"] for event in before] == ["session_started"],
          "the renamed file holds more than the events before the signal:\n%s" % dump(before))
    after = read_events(events_path, check_schema)
    check_client(after, "after-the-rotation", ["client_connected", "client_authenticated", "client_ready",
                                               "client_gone"])
    check(after[-1]["event"] == "server_stopped", "the new file does not end with server_stopped:\n%s" % dump(after))
    said = stderr_of(server)
    line = "brantis-server: SIGHUP: the events file %s is opened anew\n" % events_path
    check(said.count(line) == 1, "the server did not say once %r:\n%s" % (line, said))


def hang_up_without_events(session, check_schema):
    """SIGHUP, also a terminal's hang-up, never ends the server: without an events file it does
    nothing, and the session goes on."""
    server = Server(session.server_program, session.image, -1, session.resolver_port)
    session.server = server
    server.wait_for_line(r"\] Server Started\.$")
    server.signal(signal.SIGHUP)
    client = session.start_client("restored.img", name="after-the-hang-up")
    check(client.finish() == STATUS["ExitSuccess"], client.describe())
    check(server.exit_status() == 0, "the server exited with %s" % server.process.returncode)


def with_schema(run):
    return lambda session: run(session, validator())


SCENARIOS = {"two-clients": (with_schema(two_clients), SIZES),
             "wrong-password": (with_schema(wrong_password), SIZES),
             "operator-stop": (with_schema(operator_stop), SIZES),
             "service-notify": (with_schema(service_notify), SIZES),
             "fifo-without-reader": (with_schema(fifo_without_reader), SIZES),
             "stuck-reader-quit": (with_schema(stuck_reader(lambda server: server.command("quit"))), SIZES),
             "stuck-reader-sigterm": (with_schema(stuck_reader(lambda server: server.signal(signal.SIGTERM))),
                                      SIZES),
             "notify-not-read": (with_schema(notify_not_read), SIZES),
             "cut-line": (with_schema(cut_line), SIZES),
             "rotated-file": (with_schema(rotated_file), SIZES),
             "hang-up-without-events": (with_schema(hang_up_without_events), SIZES)}


if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
