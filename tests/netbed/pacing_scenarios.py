"""The pace of a room on a network of real hosts: with every client losing a share of the
group's datagrams, the server paced adaptively sets a pace from the losses it hears of, says so
in its log, and every client still ends with the image; and a client behind a link far slower
than the stream stops asking for recasts and fetches what it missed over its connection, while
the others get theirs from the group.
"""

import re

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

import netbed
from fault_scenarios import QUICK_SIZES, LIMIT, expect_restored, expect_server_exit, tcp_in
from session_harness import check

CLIENTS = 3
LOSS_PERCENT = 10
# The probe's datagrams: its 8 MiB in datagrams of the default size.
PROBE_DATAGRAMS = (8 << 20) // 1472
PACE_LINE = re.compile(r"\] Adaptive pacing: (\d+) Mbit/s \(the clients lost (\d+)\.(\d\d)% of the last pass\)$")


def adaptive_under_loss(programs):
    with netbed.open_session(programs, CLIENTS, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(-CLIENTS, options=["--adaptive-pacing"])
        for index in range(CLIENTS):
            session.bed.drop(index, LOSS_PERCENT)
        overrun_before = [session.bed.overrun(index) for index in range(CLIENTS)]
        restoring = [session.start_client(index, "paced-%d" % index) for index in range(CLIENTS)]
        for client in restoring:
            expect_restored(session, client)
        expect_server_exit(server, 0)
        overrun = max(session.bed.overrun(index) - overrun_before[index] for index in range(CLIENTS))
        paces = [PACE_LINE.search(line.rstrip("\n")) for _, line in list(server.timeline)]
        paces = [found for found in paces if found]
        check(paces, "the server logged no pace; output:\n%s" % server.output())
        # The first pace follows the probe, which every client lost about a tenth of; a busy
        # machine also overruns the clients' links and sockets at full speed, by at most what
        # the worst of them counted in the whole session.
        first = paces[0]
        judged = int(first.group(2)) + int(first.group(3)) / 100
        overrun_share = 100 * overrun / PROBE_DATAGRAMS
        check(LOSS_PERCENT / 2 <= judged <= LOSS_PERCENT * 2 + overrun_share,
              "the first pace judged %.2f %% lost with %d %% dropped at each client and at most %.2f %% overrun"
              % (judged, LOSS_PERCENT, overrun_share))
        return "paces %s Mbit/s, the first after %.2f %% lost (%d datagrams overrun)" % (
            " ".join(found.group(1) for found in paces), judged, overrun)


SLOW_MBIT = 100


def slow_receiver(programs):
    with netbed.open_session(programs, CLIENTS, QUICK_SIZES, LIMIT) as session:
        server = session.start_server(-CLIENTS)
        # The first client is the one asked for instructions: it steers, slow as it is.
        session.bed.shape(0, SLOW_MBIT)
        restoring = [session.start_client(index, "room-%d" % index) for index in range(CLIENTS)]
        for client in restoring:
            expect_restored(session, client)
        expect_server_exit(server, 0)
        slow, fast = restoring[0], restoring[1:]
        check("asking for no more recasts" in slow.stderr,
              "the slow client did not give up on recasts:\n%s" % slow.describe())
        slow_tcp = tcp_in(slow.summary())
        fast_tcp = [tcp_in(client.summary()) for client in fast]
        check(slow_tcp > len(session.image) // 4,
              "the slow client fetched only %d bytes over its connection" % slow_tcp)
        check(all(fetched < slow_tcp for fetched in fast_tcp),
              "the other clients fetched %s bytes over theirs, the slow one %d" % (fast_tcp, slow_tcp))
        return "the slow client fetched %d bytes over its connection, the others %s" % (slow_tcp, fast_tcp)


SCENARIOS = [
    Scenario("adaptive-pacing-loss", CLIENTS, "10 % of incoming UDP dropped at each, adaptive pacing", True,
             adaptive_under_loss),
    Scenario("slow-receiver", CLIENTS, "one client behind 100 Mbit/s", True, slow_receiver),
]
