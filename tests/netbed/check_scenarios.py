"""The start-up checks against a namespace made to fail each of them: the multicast route
taken away, loopback's multicast flag off and its MTU lowered, the TCP and resolver ports
held by another program, ports that are no ports, a gap in the image's files, addresses that
are no group, and a client target without room for the image. `brantis-server --check` must
name every problem with its fix and exit 65 only when one blocks a start; a real start must
refuse exactly then; and where a check only warns, a whole session must still work, so that
the severity is what the system really does. brantis-client must warn when the interface it
joins the group on has no multicast flag, and end with status 8 when its target has no room,
before it declares itself ready.

The kernel's socket buffer limits (net.core.rmem_max, wmem_max) are global and cannot be
written from inside a namespace, so their judgement is tested with tables in the unit tests.
"""

import errno
import os
import re
import shutil
import socket
import subprocess

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

from fault_scenarios import status
from session_harness import PASSWORD, SESSION, Session, check

SIZES = [1 << 20, 1 << 20, 512 * 1024]
LIMIT = 60


def ip(*words):
    subprocess.run(["ip"] + list(words), check=True, capture_output=True, timeout=LIMIT)


def run_check(programs, first_file, address="", tcp_port=0, resolver_port=31527, multicast_port=0,
              session_name=SESSION, password=PASSWORD):
    """brantis-server --check on the image: its exit status and its lines by label."""
    return check_lines([programs.server, "--check", first_file, session_name, password, "0", "1472", str(tcp_port),
                        address, str(multicast_port), "0", str(resolver_port)])


def check_lines(command, environment=None):
    """A --check run: its exit status, its lines by label and its whole output."""
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT, env=environment)
    text = done.stdout.decode("utf-8", errors="replace")
    lines = {"ok": [], "warning": [], "error": []}
    for line in text.splitlines()[:-1]:
        label, _, rest = line.partition(": ")
        check(label in lines, "a --check line without its label: %r" % line)
        lines[label].append(rest)
    check(re.match(r"\d+ error\(s\), \d+ warning\(s\): the server (can start|would not start)$",
                   text.splitlines()[-1]), "--check did not end with its count:\n%s" % text)
    return done.returncode, lines, text


def expect(found, label, *parts):
    """The one line of `label` that holds every part."""
    matching = [line for line in found[1][label] if all(part in line for part in parts)]
    check(len(matching) == 1, "no single %s line with %s:\n%s" % (label, parts, found[2]))
    return matching[0]


def whole_session(programs, session, server_options=(), address=""):
    """One client restores the image from a server with Auto Start -1; both must end well. The
    server's log and the client's messages."""
    arguments = [programs.server, session.image.first, SESSION, PASSWORD, "-1", "1472", "0", address, "0", "0",
                 str(session.resolver_port)] + list(server_options)
    server = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    client = session.start_client("copy.img")
    client_status = client.finish(LIMIT)
    try:
        out, err = server.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        server.kill()
        out, err = server.communicate()
    log = out.decode("utf-8", errors="replace")
    check(client_status == status("ExitSuccess") and server.returncode == 0,
          "the session ended with client %d, server %d:\n%s\n%s%s" % (client_status, server.returncode,
                                                                     client.stderr, log, err.decode()))
    difference = session.image.same_as(session.path("copy.img"))
    check(difference is None, difference or "")
    os.unlink(session.path("copy.img"))
    check("recvfrom error" not in log, "the resolver's stop was logged as a failure:\n" + log)
    return log, client.stderr


def route(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        healthy = run_check(programs, session.image.first)
        check(healthy[0] == 0 and not healthy[1]["warning"] and not healthy[1]["error"],
              "a healthy namespace drew findings:\n%s" % healthy[2])
        expect(healthy, "ok", "goes out through interface lo")

        ip("route", "del", "224.0.0.0/4", "dev", "lo")
        unrouted = run_check(programs, session.image.first)
        check(unrouted[0] == 0, "an IPv4 group without a route blocked the start:\n%s" % unrouted[2])
        expect(unrouted, "warning", "No route covers the multicast group 239.198.10.10",
               "Fix: add a route: ip route add 224.0.0.0/4 dev lo")
        # The warning is the right severity: the server names each client's interface on its
        # socket, so a whole session still goes through the group.
        log, _ = whole_session(programs, session)
        check("Warning: No route covers the multicast group" in log, "the start did not log the warning:\n" + log)

        ipv6 = run_check(programs, session.image.first, address="ff15::1")
        check(ipv6[0] == 65, "an IPv6 group without a route did not block:\n%s" % ipv6[2])
        expect(ipv6, "error", "No route covers the multicast group ff15::1", "ip -6 route add ff00::/8 dev lo")
        # And blocking is right for it: the system refuses the send itself.
        sender = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        try:
            sender.sendto(b"x", ("ff15::1", 9))
            raise AssertionError("a datagram to ff15::1 went out without a route")
        except OSError as refused:
            check(refused.errno == errno.ENETUNREACH, "the send to ff15::1 failed otherwise: %s" % refused)
        finally:
            sender.close()
        return "no route: a warning and a whole session for 239.198.10.10, an error and a refused send for ff15::1"


def interface(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        ip("link", "set", "lo", "multicast", "off")
        ip("link", "set", "lo", "mtu", "1400")
        found = run_check(programs, session.image.first)
        check(found[0] == 0, "warnings blocked the start:\n%s" % found[2])
        expect(found, "warning", "Interface lo", "does not have the multicast flag",
               "Fix: turn it on: ip link set dev lo multicast on")
        expect(found, "warning", "Packet size 1472", "above the MTU 1400 of interface lo",
               "Fix: set the packet size to 1372 or less")
        log, said = whole_session(programs, session)
        check(log.count("Warning: ") == 2, "the start did not log both warnings:\n" + log)
        check(re.search(r"warning: Interface lo, which carries the multicast group 239\.198\.10\.10, does not have "
                        r"the multicast flag.* Fix: turn it on: ip link set dev lo multicast on", said),
              "the client did not warn of the interface it joins on:\n" + said)
        return "multicast flag off and MTU 1400: two warnings, and a whole session"


def hold(kind):
    holder = socket.socket(socket.AF_INET6, kind)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::", 0))
    if kind == socket.SOCK_STREAM:
        holder.listen(1)
    return holder, holder.getsockname()[1]


def ports(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        tcp, tcp_port = hold(socket.SOCK_STREAM)
        udp, udp_port = hold(socket.SOCK_DGRAM)
        try:
            found = run_check(programs, session.image.first, tcp_port=tcp_port, resolver_port=udp_port)
            check(found[0] == 65, "held ports did not block:\n%s" % found[2])
            expect(found, "error", "The TCP port %d is in use by another program" % tcp_port,
                   "Fix: change the TCP port setting")
            expect(found, "error", "The resolver port %d is in use by another program" % udp_port,
                   "Fix: change the resolver port setting")
            started = subprocess.run([programs.server, session.image.first, SESSION, PASSWORD, "0", "1472",
                                      str(tcp_port), "", "0", "0", str(udp_port)],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
            err = started.stderr.decode("utf-8", errors="replace")
            check(started.returncode == 65 and "the server cannot start: The TCP port %d is in use" % tcp_port in err,
                  "a start on held ports ended with %d:\n%s" % (started.returncode, err))
            check(b"recvfrom error" not in started.stdout + started.stderr,
                  "the refused start logged the resolver's stop as a failure:\n" + started.stdout.decode())
        finally:
            tcp.close()
            udp.close()
        wrong = run_check(programs, session.image.first, tcp_port=99999, multicast_port=70000)
        check(wrong[0] == 65, "ports beyond 65535 did not block:\n%s" % wrong[2])
        expect(wrong, "error", "The TCP port 99999 is not a port", "Fix: set the TCP port to a number from 1 to 65535")
        expect(wrong, "error", "The multicast port 70000 is not a port")
        return "held TCP and resolver ports, and ports above 65535, refused with the setting to change"


def image_and_address(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        gap = session.path("image.4")
        os.rename(session.image.files[-1], gap)
        found = run_check(programs, session.image.first)
        check(found[0] == 65, "a gap in the files did not block:\n%s" % found[2])
        expect(found, "error", "Image file %s is there, but %s before it is missing" % (gap, session.image.files[-1]))
        os.rename(gap, session.image.files[-1])

        unicast = run_check(programs, session.image.first, address="127.0.0.1")
        check(unicast[0] == 0, "a unicast group blocked:\n%s" % unicast[2])
        expect(unicast, "warning", "127.0.0.1 is not a multicast group")
        whole_session(programs, session, address="127.0.0.1")

        for address, words in (("239.1.2", "is not a numeric IPv4 or IPv6 address"),
                               ("255.255.255.255", "which is not a multicast group")):
            refused = run_check(programs, session.image.first, address=address)
            check(refused[0] == 65, "the address %s did not block:\n%s" % (address, refused[2]))
            expect(refused, "error", address, words, "Fix: set the multicast address to a group")
        return "a gap refused with both files named; a unicast group warned (and served); no group refused"


def target_room(programs):
    with Session((programs.server, programs.client), SIZES) as session:
        small = session.path("small")
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", small], check=True, timeout=LIMIT)
        try:
            server = session.start_server(0)
            client = session.start_client("small/copy.img")
            code = client.finish(LIMIT)
            check(code == status("ExitTargetError"), "a target without room ended with %d:\n%s" % (code, client.stderr))
            check(re.search(r"has room for \d+ bytes, the image needs %d: .* Fix: free \d+ bytes there"
                            % len(session.image), client.stderr), "the client did not say why:\n" + client.stderr)
            check(not os.path.exists(os.path.join(small, "copy.img")), "the target was created all the same")
            server.command("quit")
        finally:
            subprocess.run(["umount", small], timeout=LIMIT)
        return "a 1 MiB file system for a %d-byte image: status 8 with the room and the fix named" % len(session.image)


def admission(programs):
    """The session name against the 61 bytes a client's request carries, counted as the bytes
    the server sends, and a session without a password."""
    with Session((programs.server, programs.client), SIZES) as session:
        # Above U+00FF, so the name goes out as UTF-8: two bytes each.
        too_long = "\u0142" * 31
        refused = run_check(programs, session.image.first, session_name=too_long)
        check(refused[0] == 65, "a 62-byte session name did not block:\n%s" % refused[2])
        expect(refused, "error", "The session name takes 62 bytes, more than the 61 a client's request carries: "
               "no client could join the session.", "Fix: shorten the session name to at most 61 bytes")
        started = subprocess.run([programs.server, session.image.first, too_long, PASSWORD, "0", "1472", "0", "", "0",
                                  "0", str(session.resolver_port)],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        err = started.stderr.decode("utf-8", errors="replace")
        check(started.returncode == 65 and "the server cannot start: The session name takes 62 bytes" in err,
              "a start with a 62-byte session name ended with %d:\n%s" % (started.returncode, err))

        # Latin-1 only, so one byte each: the longest name a client can ask for.
        longest = "\u00e9" * 61
        found = run_check(programs, session.image.first, session_name=longest, password="")
        check(found[0] == 0, "a 61-byte session name without a password blocked:\n%s" % found[2])
        expect(found, "ok", "The session name takes 61 of the 61 bytes a client's request carries.")
        expect(found, "warning", "No password is set: anyone on the network can join the session.")
        # No password source at all: a client without one restores the image.
        server = subprocess.Popen([programs.server, "--image=" + session.image.first, "--session-name=" + longest,
                                   "--auto-start=-1", "--resolver-port=%d" % session.resolver_port],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        environment = {name: value for name, value in os.environ.items() if name != "BRANTIS_PASSWORD"}
        try:
            client = subprocess.run([programs.client, "--server", "127.0.0.1", "--resolver-port",
                                     str(session.resolver_port), longest, session.path("copy.img")],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT, env=environment)
            out, err = server.communicate(timeout=LIMIT)
        finally:
            if server.poll() is None:
                server.kill()
                server.communicate(timeout=LIMIT)
        log = out.decode("utf-8", errors="replace")
        check(client.returncode == status("ExitSuccess") and server.returncode == 0,
              "the session ended with client %d, server %d:\n%s\n%s%s" % (
                  client.returncode, server.returncode, client.stderr.decode(errors="replace"), log,
                  err.decode(errors="replace")))
        difference = session.image.same_as(session.path("copy.img"))
        check(difference is None, difference or "")
        check("] Warning: No password is set: anyone on the network can join the session.\n" in log,
              "the start did not log that anyone can join:\n" + log)
        return "a 62-byte name refused by the check and the start; a 61-byte one without a password served"


def mount(*words):
    subprocess.run(["mount"] + list(words), check=True, capture_output=True, timeout=LIMIT)


def write_settings(path, tcp_port, resolver_port, state):
    with open(path, "w") as settings:
        settings.write('image = "/mnt/rooms/room1"\nsession-name = "Room1"\ntcp-port = %d\nresolver-port = %d\n'
                       "state-dir = '%s'\n" % (tcp_port, resolver_port, state))


def service(programs):
    """--check of a unit's settings file, under /etc/brantis, judges the image as the unit's
    own user opens it, which has no rights of its own: a folder without the search bit and a
    file without the read bit for others are errors with their fix, also when root checks.
    The settings' quoted values are the text inside; the session name is shown, the password
    never; a fixed TCP port in the ephemeral range is a warning. Under the unit's hidden
    /proc/sys (a /proc of processes only) the buffer limits are still judged and the range is
    passed over quietly. The host's /etc and /mnt are not touched: both are laid over in this
    namespace's own mounts."""
    with Session((programs.server, programs.client), SIZES) as session:
        over = session.path("etc-over")
        os.mkdir(over)
        mount("-t", "tmpfs", "none", over)
        os.mkdir(os.path.join(over, "up"))
        os.mkdir(os.path.join(over, "work"))
        mount("-t", "overlay", "overlay", "-o", "lowerdir=/etc,upperdir=%s/up,workdir=%s/work" % (over, over), "/etc")
        try:
            mount("-t", "tmpfs", "-o", "mode=755", "none", "/mnt")
            try:
                return judged_for_the_service(programs, session)
            finally:
                subprocess.run(["umount", "/mnt"], timeout=LIMIT)
        finally:
            subprocess.run(["umount", "/etc"], timeout=LIMIT)
            subprocess.run(["umount", over], timeout=LIMIT)


def judged_for_the_service(programs, session):
    rooms = "/mnt/rooms"
    os.mkdir(rooms)
    os.chmod(rooms, 0o700)
    names = [os.path.join(rooms, name) for name in ("room1.zev", "room1.1", "room1.2")]
    for source, name in zip(session.image.files, names):
        shutil.copyfile(source, name)
        os.chmod(name, 0o644)
    os.chmod(names[0], 0o600)
    os.mkdir("/etc/brantis", 0o755)
    config = "/etc/brantis/room1.conf"
    state = session.path("state")
    write_settings(config, 40000, session.resolver_port, state)
    environment = dict(os.environ, BRANTIS_PASSWORD=PASSWORD)
    command = [programs.server, "--check", "--config", config]

    found = check_lines(command, environment)
    check(found[0] == 65, "an image the service cannot open did not block:\n%s" % found[2])
    expect(found, "error", "The folder /mnt/rooms cannot be searched by other users", "Fix: chmod o+x /mnt/rooms")
    expect(found, "error", "Image file /mnt/rooms/room1.zev cannot be read by other users",
           "Fix: chmod o+r /mnt/rooms/room1.zev")
    check(len(found[1]["error"]) == 2, "more than the folder and the first file were refused:\n%s" % found[2])
    expect(found, "ok", 'The session name is "Room1"; a password is set.')
    check(PASSWORD not in found[2], "--check printed the password:\n%s" % found[2])
    expect(found, "warning", "holds the TCP port 40000", "Fix: set the TCP port outside")

    elsewhere = session.path("room1.conf")
    shutil.copyfile(config, elsewhere)
    plain = check_lines([programs.server, "--check", "--config", elsewhere], environment)
    check(plain[0] == 0 and not plain[1]["error"], "settings outside /etc/brantis were judged for the service:\n%s"
          % plain[2])

    os.chmod(rooms, 0o701)
    os.chmod(names[0], 0o604)
    write_settings(config, 31528, session.resolver_port, state)
    mended = check_lines(command, environment)
    check(mended[0] == 0 and not mended[1]["error"] and not mended[1]["warning"],
          "the mended image and port still drew findings:\n%s" % mended[2])

    # As the unit runs it: /proc with the processes only, so no /proc/sys.
    write_settings(config, 40000, session.resolver_port, state)
    hidden = check_lines(["unshare", "--mount", "sh", "-c", 'mount -t proc -o subset=pid proc /proc && exec "$@"',
                          "sh"] + command, environment)
    check(hidden[0] == 0 and not hidden[1]["warning"] and not hidden[1]["error"],
          "the hidden /proc/sys drew findings:\n%s" % hidden[2])
    expect(hidden, "ok", "net.core.wmem_max is not readable here, and a socket is given the 65536 bytes")
    expect(hidden, "ok", "net.core.rmem_max is not readable here, and a socket is given the 1048576 bytes")
    return "a folder 0700 and a file 0600 refused for the service with chmod o+x and o+r; port 40000 warned; " \
           "the buffer limits measured under a hidden /proc/sys"


SCENARIOS = [
    Scenario("check-route", 1, "multicast route removed", True, route),
    Scenario("check-interface", 1, "loopback without the multicast flag, MTU 1400", True, interface),
    Scenario("check-ports", 0, "TCP and resolver ports held, ports above 65535", True, ports),
    Scenario("check-image-address", 1, "a gap in the image's files, no group address", True, image_and_address),
    Scenario("check-target-room", 1, "a client target on a 1 MiB file system", True, target_room),
    Scenario("check-admission", 1, "a session name of 62 and of 61 bytes, no password", True, admission),
    Scenario("check-service", 0, "a unit's settings file: the image for its own user, its port, its /proc", True,
             service),
]
