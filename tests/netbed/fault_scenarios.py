"""Faults on a network of real hosts: datagram loss at every client, a client cut off, killed or
closing mid-pass, the multicast stopped or the server killed under the clients, a slow writer,
and a delayed link. Each scenario builds its own testbed (netbed.py), checks every surviving
client's copy against the image by digest, every exit status, the server's log and its
`clients` table, with every wait bounded, and returns one line of what it measured.
"""

import re
import signal
import threading
import time

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

import netbed
from session_harness import DATA_BYTES, Failure, Skip, check, exit_statuses, wait_until

# Generated images of random bytes, three files whose sizes are not multiples of the 1464
# data bytes of a datagram: about 20 MB for the quick set, 34 MB for the loss sweeps.
QUICK_SIZES = [9_000_007, 7_000_011, 4_500_013]
LOSS_SIZES = [16_000_007, 12_000_011, 6_000_013]
# Every process of a scenario is killed after this long, whatever happens.
LIMIT = 600
# How long a healthy client may take for the whole image, loss and repairs included.
FINISH_BOUND = 300
# A paced stream (seconds between datagrams: about 7 MB/s) lasts a few seconds, long enough to
# strike mid-pass; the fault comes once a quarter of the image has been on the group.
PACE = 0.0002
STRIKE_SHARE = 4
# The short keep-alive: 60 s idle, then a probe every second (nine by default): a dead client
# should be gone in about 70 s; past this bound it counts as not dropped.
DROP_BOUND = 150
# After a stop or the server's end, each client must have ended within this.
END_BOUND = 60
SLOW_WRITE_US = 500
# A short outage, well inside every keep-alive: the connection survives it.
OUTAGE_SECONDS = 10

_STATUS = {}


def status(name):
    if not _STATUS:
        _STATUS.update(exit_statuses(scenario.SOURCE_ROOT))
    return _STATUS[name]


def figure(summary, pattern):
    found = re.search(pattern, summary)
    check(found is not None, "the summary %r has no %r" % (summary, pattern))
    return int(found.group(1))


def lost_in(summary):
    return figure(summary, r"(\d+) datagrams lost")


def recast_in(summary):
    return figure(summary, r"(\d+) recast\b")


def tcp_in(summary):
    return figure(summary, r"(\d+) bytes fetched over TCP")


def expect_restored(session, client, timeout=FINISH_BOUND):
    """The client ends with success, one summary line and a copy identical with the image."""
    check(client.finish(timeout) == status("ExitSuccess"), "%s; expected ExitSuccess" % client.describe())
    client.summary()
    difference = session.difference(client.target)
    check(difference is None, "client %s: %s" % (client.name, difference))


def expect_server_exit(server, expected):
    got = server.exit_status()
    check(got == expected, "the server exited with %s, expected %d; output:\n%s%s"
          % (got, expected, server.output(), server.stderr.decode(errors="replace")))
    server.check_output_lines()


def multicast_lines(server, text):
    return [line for _, line in list(server.timeline) if line.rstrip("\n").endswith("] %s" % text)]


def start_mid_pass(session, clients):
    """Clients on hosts 0..clients-1 (host 0 first, so that it is the one asked for
    instructions), all Ready, the multicast started by the operator, and a quarter of the image
    on the group as seen at host 0. Returns the clients and the listener."""
    listener = session.listen(0)
    first = session.start_client(0, "c0")
    session.wait_ready(["c0"], FINISH_BOUND)
    rest = [session.start_client(k, "c%d" % k) for k in range(1, clients)]
    session.wait_ready(["c%d" % k for k in range(clients)], FINISH_BOUND)
    session.server.command("multicast")
    size = len(session.image)
    wait_until(lambda: listener.highest() >= size // STRIKE_SHARE, FINISH_BOUND, "a quarter of the image on the group")
    check(listener.highest() < size, "the image was sent to its end before the fault")
    return [first] + rest, listener


def loss(clients, percent, sizes):
    """Every client drops `percent` % of its incoming datagrams, each by its own dice: every
    copy is completed by recasts (and fetches over TCP), and the server ends with 0."""
    def run(programs):
        with netbed.open_session(programs, clients, sizes, LIMIT) as session:
            server = session.start_server(-clients)
            for index in range(clients):
                session.bed.drop(index, percent)
            restoring = [session.start_client(index, "loss-%d" % index) for index in range(clients)]
            for client in restoring:
                expect_restored(session, client)
            expect_server_exit(server, 0)
            dropped = [session.bed.dropped(index) for index in range(clients)]
            check(all(count > 0 for count in dropped), "a loss rule dropped nothing: %s" % dropped)
            summaries = [client.summary() for client in restoring]
            lost = [lost_in(summary) for summary in summaries]
            recast = [recast_in(summary) for summary in summaries]
            tcp = sum(tcp_in(summary) for summary in summaries)
            check(sum(lost) > 0, "no client reported a lost datagram: %s" % "; ".join(summaries))
            seconds = [float(re.search(r"in ([\d.]+) s", summary).group(1)) for summary in summaries]
            return ("dropped %d (%d-%d each), lost %d, recast %d (%d-%d each), %d bytes over TCP, slowest %.1f s"
                    % (sum(dropped), min(dropped), max(dropped), sum(lost), sum(recast), min(recast), max(recast),
                       tcp, max(seconds)))
    return run


def timeline_after(server, moment, pattern):
    """The time of the first server line after `moment` that matches, or None."""
    for arrived, line in list(server.timeline):
        if arrived >= moment and re.search(pattern, line):
            return arrived
    return None


class EndWatch:
    """Notes when a client's process ends, looking every 100 ms from a thread of its own for
    at most `bound` seconds from now."""

    def __init__(self, client, bound):
        self.client = client
        self.started = time.monotonic()
        self.ended = None
        self.thread = threading.Thread(target=self._watch, args=(bound,), daemon=True)
        self.thread.start()

    def _watch(self, bound):
        while time.monotonic() - self.started < bound:
            if self.client.process.poll() is not None:
                self.ended = time.monotonic()
                return
            time.sleep(0.1)

    def outcome(self):
        """(exit status, seconds from the start) once it ended within the bound, else (None, bound)."""
        self.thread.join()
        if self.ended is None:
            return None, time.monotonic() - self.started
        self.client.finish(END_BOUND)
        return self.client.status, self.ended - self.started

    def describe(self):
        ended, seconds = self.outcome()
        if ended is None:
            return "was still running after %.0f s" % seconds
        last = self.client.stderr.strip().splitlines()[-1:] or ["(nothing on standard error)"]
        return "ended by itself after %.0f s with status %d (%s)" % (seconds, ended, last[0])


def all_end(clients, what):
    """Waits (bounded by END_BOUND) until every client has ended; the seconds the slowest took
    from now. Failure naming the first that did not end."""
    watches = [EndWatch(client, END_BOUND) for client in clients]
    slowest = 0.0
    for watch in watches:
        ended, seconds = watch.outcome()
        check(ended is not None, "client %s did not end within %d s of %s" % (watch.client.name, END_BOUND, what))
        slowest = max(slowest, seconds)
    return slowest


def wait_for_drop(session, victim, since, what, watch):
    """Seconds from `since` until the server logged the drop of host `victim`, once its row
    has left the `clients` table; Failure after DROP_BOUND, saying what the victim's own
    process did meanwhile."""
    address = re.escape(session.bed.clients[victim].address)
    pattern = r"%s/\d+: Dropping client" % address
    deadline = since + DROP_BOUND
    while time.monotonic() < deadline:
        logged = timeline_after(session.server, since, pattern)
        if logged is not None:
            break
        time.sleep(0.5)
    else:
        rows = session.rows()
        raise Failure("the server did not drop %s within %d s (the cut client %s); its row: %s; log since:\n%s"
                      % (what, DROP_BOUND, watch.describe(), rows.get("c%d" % victim),
                         "".join(line for arrived, line in list(session.server.timeline) if arrived >= since)))
    wait_until(lambda: "c%d" % victim not in session.rows(), 10, "the row of %s leaving the table" % what)
    return logged - since


def second_session(session, hosts):
    """A new multicast on the same server: clients on `hosts` restore the image."""
    names = ["again-%d" % host for host in hosts]
    again = [session.start_client(host, name) for host, name in zip(hosts, names)]
    session.wait_ready(names, FINISH_BOUND)
    session.server.command("multicast")
    for client in again:
        expect_restored(session, client)


def cut(programs):
    """A client whose link is cut mid-pass (frames dropped at the switch, its link still up):
    the server drops it by the short keep-alive and the others complete; its restored link
    then does not disturb a new multicast, in which a new client on that host completes."""
    clients = 4
    victim = clients - 1
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        running, _ = start_mid_pass(session, clients)
        session.bed.cut(victim)
        cut_at = time.monotonic()
        watch = EndWatch(running[victim], DROP_BOUND)
        dropped_after = wait_for_drop(session, victim, cut_at, "the cut client", watch)
        for client in running[:victim]:
            expect_restored(session, client)
        ended, _ = watch.outcome()
        if ended is not None:
            check(ended != status("ExitSuccess"), "the cut client reports success: %s" % running[victim].describe())
        session.bed.restore(victim)
        check(session.bed.clients[victim].reaches(netbed.SERVER_ADDRESS, session.tcp_port),
              "the restored host does not reach the server")
        second_session(session, [victim, 0])
        check(len(multicast_lines(server, "Multicast Stopped.")) == 2, "the server did not log two multicasts")
        if ended is None:
            running[victim].kill()
        server.command("quit")
        expect_server_exit(server, 0)
        return "dropped %.0f s after the cut; the cut client %s" % (dropped_after, watch.describe())


def outage(programs):
    """A client's link is cut mid-pass for a few seconds, past the end of the pass, and
    restored: nobody is dropped, the held pass end is repeated, and the client repairs what it
    missed and completes with the others."""
    clients = 4
    victim = clients - 1
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        running, _ = start_mid_pass(session, clients)
        cut_at = time.monotonic()
        session.bed.cut(victim)
        time.sleep(OUTAGE_SECONDS)
        session.bed.restore(victim)
        for client in running:
            expect_restored(session, client)
        check(timeline_after(server, cut_at, r"Dropping client") is None, "a client was dropped:\n%s" % server.output())
        server.command("quit")
        expect_server_exit(server, 0)
        summary = running[victim].summary()
        return ("after a %d s cut the client lost %d, got %d recast, %d bytes over TCP"
                % (OUTAGE_SECONDS, lost_in(summary), recast_in(summary), tcp_in(summary)))


def cut_before_start(programs):
    """The client the server asks for instructions first is cut just before the multicast
    starts, so the request waits unacknowledged in its connection: the server must still drop
    it and let the others complete."""
    clients = 4
    victim = 0
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        first = session.start_client(0, "c0")
        session.wait_ready(["c0"], FINISH_BOUND)
        rest = [session.start_client(k, "c%d" % k) for k in range(1, clients)]
        session.wait_ready(["c%d" % k for k in range(clients)], FINISH_BOUND)
        session.bed.cut(victim)
        cut_at = time.monotonic()
        watch = EndWatch(first, DROP_BOUND)
        server.command("multicast")
        dropped_after = wait_for_drop(session, victim, cut_at, "the cut client asked for instructions", watch)
        for client in rest:
            expect_restored(session, client)
        if watch.outcome()[0] is None:
            first.kill()
        server.command("quit")
        expect_server_exit(server, 0)
        return "dropped %.0f s after the cut; the cut client %s" % (dropped_after, watch.describe())


def kill(programs):
    """Mid-pass one client is killed with SIGKILL and one ends on SIGTERM (it closes its
    connection and says it was interrupted): both rows leave the table and the others complete."""
    clients = 5
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        running, _ = start_mid_pass(session, clients)
        killed, stopped = running[3], running[4]
        killed.signal(signal.SIGKILL)
        stopped.signal(signal.SIGTERM)
        struck = time.monotonic()
        check(killed.finish(END_BOUND) in (-signal.SIGKILL, 128 + signal.SIGKILL),
              "the killed client was not killed: %s" % killed.describe())
        check(stopped.finish(END_BOUND) == status("ExitInterrupted"),
              "%s; expected ExitInterrupted on SIGTERM" % stopped.describe())
        check("interrupted" in stopped.stderr, "the stopped client does not say so: %s" % stopped.describe())
        ended = time.monotonic() - struck
        wait_until(lambda: not {"c3", "c4"} & set(session.rows()), 30, "the rows of the killed clients leaving")
        gone = time.monotonic() - struck
        for client in running[:3]:
            expect_restored(session, client)
        check(multicast_lines(server, "Multicast Stopped."), "the server did not log the end of the multicast")
        server.command("quit")
        expect_server_exit(server, 0)
        return "both ended %.1f s after the strike, rows gone after %.1f s" % (ended, gone)


def server_stop(programs):
    """The operator stops the multicast mid-pass: every client says the multicast ended with
    result 1 and exits with ExitMulticastFailed, none holding the image; the server goes on."""
    clients = 4
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        running, _ = start_mid_pass(session, clients)
        server.command("stop-multicast")
        slowest = all_end(running, "the stop")
        for client in running:
            check(client.status == status("ExitMulticastFailed"), "%s; expected ExitMulticastFailed" % client.describe())
            check(re.search(r"result 1\b", client.stderr), "client %s does not say why it failed:\n%s"
                  % (client.name, client.stderr))
            check(session.difference(client.target) is not None, "client %s holds the whole image" % client.name)
        server.wait_for_line(r"\] Multicast Stopped\.$")
        server.command("quit")
        expect_server_exit(server, 0)
        return "every client ended within %.1f s of the stop" % slowest


def server_kill(programs):
    """The server is killed with SIGKILL mid-pass: every client says the connection was lost
    and exits with ExitServerGone, none holding the image, none hanging."""
    clients = 4
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(0, packet_delay=PACE)
        running, _ = start_mid_pass(session, clients)
        server.signal(signal.SIGKILL)
        slowest = all_end(running, "the kill")
        check(server.exit_status(END_BOUND) in (-signal.SIGKILL, 128 + signal.SIGKILL), "the server was not killed")
        for client in running:
            check(client.status == status("ExitServerGone"), "%s; expected ExitServerGone" % client.describe())
            check("connection to the server was lost" in client.stderr, "client %s does not say why it failed:\n%s"
                  % (client.name, client.stderr))
            check(session.difference(client.target) is not None, "client %s holds the whole image" % client.name)
        return "every client ended within %.1f s of the kill" % slowest


def slow_client(programs):
    """One client writes slowly: it reports Busy and holds the stream (Waits in the table), and
    every client completes, the slow one without overflowing its ring."""
    clients = 4
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(-clients)
        slow = session.start_client(0, "slow", write_delay_us=SLOW_WRITE_US)
        others = [session.start_client(k, "plain-%d" % k) for k in range(1, clients)]
        waits = []

        def slow_client_waited():
            row = session.rows().get("slow")
            if row is not None and row[5] not in ("-", "0"):
                waits.append(row[5])
                return True
            check(slow.process.poll() is None, "the slow writer ended before it reported Busy")
            return False

        wait_until(slow_client_waited, FINISH_BOUND, "a Busy report of the slow writer")
        for client in [slow] + others:
            expect_restored(session, client)
        expect_server_exit(server, 0)
        # Had the stream gone on regardless, the writer's ring (4096 datagrams) would have
        # overflowed by thousands of datagrams, each one asked for again.
        overflow = (len(session.image) + DATA_BYTES - 1) // DATA_BYTES - 4096
        lost = lost_in(slow.summary())
        check(lost < overflow // 2, "the stream did not wait for the slow writer: %s" % slow.summary())
        seconds = float(re.search(r"in ([\d.]+) s", slow.summary()).group(1))
        return "Waits %s while held, slow writer lost %d, took %.1f s" % (waits[0], lost, seconds)


def delay(programs):
    """One client's link is delayed 20 ms +- 5 ms both ways: every client completes."""
    lacking = netbed.missing_tools(["vde_switch", "wirefilter"])
    if lacking:
        raise Skip("missing tools: %s (Debian packages vde-switch, vde-wirefilter)" % ", ".join(lacking))
    clients = 5
    with netbed.open_session(programs, clients, QUICK_SIZES, LIMIT) as session:
        try:
            session.bed.delay(clients - 1, 20, 5)
        except netbed.NetbedError as problem:
            raise Failure("the delay could not be set up: %s" % problem)
        delayed = session.bed.clients[clients - 1]
        server = session.start_server(-clients)
        connect_started = time.monotonic()
        check(delayed.reaches(netbed.SERVER_ADDRESS, session.tcp_port), "the delayed host does not reach the server")
        round_trip = (time.monotonic() - connect_started) * 1000
        restoring = [session.start_client(k, "d%d" % k) for k in range(clients)]
        for client in restoring:
            expect_restored(session, client)
        expect_server_exit(server, 0)
        summary = restoring[-1].summary()
        return "connect %.0f ms on the delayed link; it lost %d, got %d recast" % (round_trip, lost_in(summary),
                                                                                    recast_in(summary))


SCENARIOS = [
    Scenario("loss-5x5", 5, "5 % of incoming UDP dropped at each", True, loss(5, 5, QUICK_SIZES)),
    Scenario("loss-20x1", 20, "1 % of incoming UDP dropped at each", False, loss(20, 1, LOSS_SIZES)),
    Scenario("loss-20x5", 20, "5 % of incoming UDP dropped at each", False, loss(20, 5, LOSS_SIZES)),
    Scenario("loss-20x20", 20, "20 % of incoming UDP dropped at each", False, loss(20, 20, LOSS_SIZES)),
    Scenario("cut", 4, "one link cut mid-pass, restored later", True, cut),
    Scenario("outage", 4, "one link cut mid-pass for 10 s", False, outage),
    Scenario("cut-before-start", 4, "the first-asked client's link cut before the start", False, cut_before_start),
    Scenario("kill", 5, "one client SIGKILLed, one SIGTERMed mid-pass", True, kill),
    Scenario("server-stop", 4, "stop-multicast mid-pass", True, server_stop),
    Scenario("server-kill", 4, "server SIGKILLed mid-pass", True, server_kill),
    Scenario("slow-client", 4, "one client writes 500 us per datagram", True, slow_client),
    Scenario("delay", 5, "one link delayed 20 +- 5 ms", False, delay),
]
