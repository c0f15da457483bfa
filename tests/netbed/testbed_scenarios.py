"""The testbed itself (netbed.py): the server's link queues a blast, as a network card does.
A segmented blast from the server's host, far faster than the bridge's forwarding thread takes
it, must leave its link whole: the sender waits for room instead of losing datagrams at its own
link. Without the queue, half of such a blast or more is dropped there.
"""

import json
import socket
import subprocess
import time

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

import netbed
from session_harness import Failure, check

GROUP = "239.198.20.20"
PORT = 9200
DATAGRAM_BYTES = 1464
SEGMENTS = 44  # datagrams in one segmented send, as brantis-server sends them
SENDS = 500
SEND_BUFFER = 4 << 20
SEND_TIMEOUT_SECONDS = 10
# The last send returns while its frames still wait in the link's queue: the counters are read
# until the queue has emptied, for at most this long.
DRAIN_SECONDS = 5
DRAIN_POLL_SECONDS = 0.01
SOL_UDP = 17
UDP_SEGMENT = 103
SO_SNDBUFFORCE = 32


def link_counters(host):
    """(frames sent, frames dropped) on the host's own link, from its statistics."""
    listed = subprocess.run(["ip", "-n", host.namespace, "-j", "-s", "link", "show", "dev", host.device],
                            capture_output=True, timeout=netbed.SET_UP_SECONDS)
    if listed.returncode != 0:
        raise Failure("the link's statistics could not be read: %s" % listed.stderr.decode(errors="replace"))
    sent = json.loads(listed.stdout)[0]["stats64"]["tx"]
    return sent["packets"], sent["dropped"]


def sender_queue(_programs):
    netbed.require_testbed()
    with netbed.Netbed(1, limit=60, prefix="tb") as bed:
        sender = bed.server.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sender:
            sender.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SEND_BUFFER)
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(bed.server.address))
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            sender.setsockopt(SOL_UDP, UDP_SEGMENT, DATAGRAM_BYTES)
            sender.settimeout(SEND_TIMEOUT_SECONDS)
            payload = bytes(range(256)) * (DATAGRAM_BYTES * SEGMENTS // 256) + bytes(DATAGRAM_BYTES * SEGMENTS % 256)
            sent_before, dropped_before = link_counters(bed.server)
            for _ in range(SENDS):
                try:
                    sender.sendto(payload, (GROUP, PORT))
                except OSError as problem:
                    raise Failure("a segmented send failed: %s" % problem)
        datagrams = SENDS * SEGMENTS
        drained_by = time.monotonic() + DRAIN_SECONDS
        sent_after, dropped_after = link_counters(bed.server)
        while sent_after - sent_before < datagrams and time.monotonic() < drained_by:
            time.sleep(DRAIN_POLL_SECONDS)
            sent_after, dropped_after = link_counters(bed.server)
        dropped = dropped_after - dropped_before
        check(dropped == 0, "the server's link dropped %d of %d datagrams of a blast" % (dropped, datagrams))
        check(sent_after - sent_before >= datagrams, "the server's link sent %d frames of a blast of %d datagrams"
              % (sent_after - sent_before, datagrams))
        return "a blast of %d datagrams left the server's link whole" % datagrams


SCENARIOS = [
    Scenario("testbed-sender-queue", 1, "none: a segmented blast from the server's host", True, sender_queue),
]
