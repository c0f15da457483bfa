"""Two rooms on one host: two brantis-servers, each run as a user of its own, share the default
resolver port. The system hands a look-up sent to the host to one of them only; every look-up
for either room must still be answered, once, by that room, from the address and port it was
sent to, whether it went to loopback, to another local address or to a broadcast address, and
a brantis-client of each room must restore its image. A room that stops leaves the host's
registry of rooms. `brantis-server --check` must call the port shared with another
brantis-server fine, and the same port held by another program, sharing it or not, an error.

The namespace gets a veth pair with an address and a broadcast address of its own, so that a
broadcast look-up is delivered back to this host (it goes out on the veth, whose other end holds
no address); nothing leaves the namespace.
"""

import os
import socket
import struct
import subprocess
import time

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

from check_scenarios import expect, run_check
from fault_scenarios import status
from session_harness import Failure, Server, Session, Skip, check, wait_until

SIZES = [1 << 20, 512 * 1024]
LIMIT = 60
PORT = 31527
ROOMS = (("Room1", 61001), ("Room2", 61002))  # session name, the user it runs as
LOCAL = "198.18.7.1"
BROADCAST = "198.18.7.255"
LOOKUPS = 10
# How long a look-up waits for its answer, and then for a second one that must not come.
ANSWER_WAIT = 2.0
SECOND_WAIT = 0.1


def as_user(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def require_users():
    """Two users of their own need root and setpriv; without them the scenario is skipped."""
    if os.geteuid() != 0:
        raise Skip("two users of their own need root")
    try:
        tried = subprocess.run(as_user(ROOMS[0][1]) + ["true"], capture_output=True, timeout=LIMIT)
    except FileNotFoundError:
        raise Skip("setpriv is missing (util-linux)")
    if tried.returncode != 0:
        raise Skip("setpriv cannot change the user here: %s" % tried.stderr.decode(errors="replace").strip())


def add_broadcast_address():
    for words in (["link", "add", "rooms0", "type", "veth", "peer", "name", "rooms1"],
                  ["addr", "add", LOCAL + "/24", "broadcast", BROADCAST, "dev", "rooms0"],
                  ["link", "set", "rooms1", "up"], ["link", "set", "rooms0", "up"],
                  ["route", "add", "255.255.255.255/32", "dev", "rooms0"]):
        subprocess.run(["ip"] + words, check=True, capture_output=True, timeout=LIMIT)


def room_name(session_name):
    """The name a room is registered by: its port and its session name, folded and in hex."""
    return "@brantis-room/%d/%s" % (PORT, session_name.lower().encode().hex())


def registered_rooms():
    with open("/proc/net/unix") as listing:
        return sorted(line.split()[-1] for line in listing if "@brantis-room/" in line)


def look_up(probe, name, destination):
    """The answers to one look-up: (TCP port, sender) of each that came within the waits."""
    probe.sendto(b"\0\0" + name.encode(), (destination, PORT))
    answers = []
    wait = ANSWER_WAIT
    deadline = time.monotonic() + ANSWER_WAIT + SECOND_WAIT
    while time.monotonic() < deadline:
        probe.settimeout(max(0.01, min(wait, deadline - time.monotonic())))
        try:
            answer, sender = probe.recvfrom(64)
        except socket.timeout:
            break
        check(len(answer) == 8, "a resolver answer of %d bytes" % len(answer))
        answers.append((struct.unpack("<II", answer)[1], sender))
        wait = SECOND_WAIT
    return answers


def count_found(ports, destinations):
    """For each room and destination, how many of LOOKUPS look-ups its own room answered, once
    and from where it was asked (any local address for a broadcast)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    probe.bind(("0.0.0.0", 0))
    found = {}
    problems = []
    try:
        for name, port in ports.items():
            for destination in destinations:
                found[(name, destination)] = 0
                for _ in range(LOOKUPS):
                    answers = look_up(probe, name, destination)
                    expected_source = LOCAL if destination == BROADCAST or destination.startswith("255.") \
                        else destination
                    if answers == [(port, (expected_source, PORT))]:
                        found[(name, destination)] += 1
                    elif answers:
                        problems.append("%s via %s answered %s" % (name, destination, answers))
    finally:
        probe.close()
    return found, problems


def expect_all_found(ports, destinations):
    found, problems = count_found(ports, destinations)
    table = ", ".join("%s via %s: found %d of %d" % (name, destination, count, LOOKUPS)
                      for (name, destination), count in found.items())
    check(all(count == LOOKUPS for count in found.values()) and not problems,
          "not every look-up found its room once (%s)%s" % (table, "".join("\n  " + p for p in problems)))
    return table


def two_rooms(programs):
    require_users()
    add_broadcast_address()
    with Session((programs.server, programs.client), SIZES) as session:
        # The servers run as other users: they read the image, the test owns the folder.
        os.chmod(session.folder, 0o755)
        for path in session.image.files:
            os.chmod(path, 0o644)
        servers = {}
        try:
            for (name, uid), auto_start in zip(ROOMS, (1, -1)):
                if servers:
                    # The second room's checks, beside the first room.
                    beside = run_check(programs, session.image.first)
                    check(beside[0] == 0, "--check beside Room1 did not pass:\n%s" % beside[2])
                    expect(beside, "ok", "The resolver port %d is shared with another brantis-server" % PORT,
                           "(1 room registered)")
                servers[name] = Server(programs.server, session.image, auto_start, PORT,
                                       prefix=["timeout", "-k", "5", str(4 * LIMIT)] + as_user(uid), session=name)
                servers[name].wait_for_line(r"\] Server Started\.$")
            ports = {name: wait_until(lambda n=name: tcp_port_of(n), LIMIT, "the TCP port of " + name)
                     for name, _ in ROOMS}
            expect_all_found(ports, ["127.0.0.1", LOCAL, BROADCAST, "255.255.255.255"])

            check(registered_rooms() == sorted(room_name(name) for name, _ in ROOMS),
                  "the rooms registered are %s" % registered_rooms())
            shared = run_check(programs, session.image.first)
            check(shared[0] == 0, "--check beside two rooms did not pass:\n%s" % shared[2])
            expect(shared, "ok", "The resolver port %d is shared with another brantis-server" % PORT,
                   "(2 rooms registered)")

            clients = [session.start_client("copy1.img", name="room1", session="Room1"),
                       session.start_client("copy2.img", name="room2", session="Room2", server="255.255.255.255")]
            for client, copy in zip(clients, ("copy1.img", "copy2.img")):
                check(client.finish(LIMIT) == status("ExitSuccess"), client.describe())
                difference = session.image.same_as(session.path(copy))
                check(difference is None, difference or "")

            # Room2 closes after its multicast (Auto Start -1): its registration goes with it.
            check(servers["Room2"].exit_status(LIMIT) == 0, "Room2 did not end well:\n" + servers["Room2"].output())
            wait_until(lambda: registered_rooms() == [room_name("Room1")], LIMIT, "Room2 leaving the registry")
            expect_all_found({"Room1": ports["Room1"]}, ["127.0.0.1"])
            servers["Room1"].command("quit")
            check(servers["Room1"].exit_status(LIMIT) == 0, "Room1 did not end well:\n" + servers["Room1"].output())
            check(registered_rooms() == [], "rooms still registered: %s" % registered_rooms())
        finally:
            for server in servers.values():
                server.kill()
        return "each room found %d of %d times via loopback, %s and broadcasts; Room1 alone after Room2 ended" % (
            LOOKUPS, LOOKUPS, LOCAL)


def tcp_port_of(name):
    """The room's TCP port by a broadcast look-up, which every room takes, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    try:
        answers = look_up(probe, name, BROADCAST)
        return answers[0][0] if answers else None
    finally:
        probe.close()


def other_holders(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        results = []
        for shares, words in ((False, "is in use by another program"),
                              (True, "is held by another program that shares it")):
            holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                if shares:
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("0.0.0.0", PORT))
                found = run_check(programs, session.image.first)
            finally:
                holder.close()
            check(found[0] == 65, "a resolver port held by a plain socket (sharing it: %s) did not block:\n%s"
                  % (shares, found[2]))
            expect(found, "error", "The resolver port %d %s" % (PORT, words), "Fix: change the resolver port setting")
            results.append(words)
        free = run_check(programs, session.image.first)
        expect(free, "ok", "The resolver port %d is free." % PORT)
        if free[0] != 0:
            raise Failure("--check on a free port did not pass:\n%s" % free[2])
        return "a plain socket on the port is an error, sharing it or not; the free port is fine"


SCENARIOS = [
    Scenario("rooms-two-users", 2, "two servers under two users on one resolver port", True, two_rooms),
    Scenario("rooms-other-holder", 0, "the resolver port held by a plain socket", True, other_holders),
]
