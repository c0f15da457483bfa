"""A testbed of real hosts for the reliability scenarios: one server and N clients, each in a
network namespace of its own with its own address, joined by a bridge in another namespace,
and faults that can be put on any client's link and taken off again while a session runs:
loss of incoming datagrams, a cut link, and delay with jitter.

It is built inside the private mount, network and process namespaces that scripts/netns-run
gives the scenario, on a private tmpfs at /run/netns: the names cannot meet anyone else's,
nothing is visible outside, and everything goes when the run ends, also after a failure.
close() still kills every process started here (by PID) and deletes the namespaces, so that a
scenario can build a second testbed after the first.

Addresses come from 198.18.0.0/15, the range set aside for network benchmarks (a /15, so that
more than 250 hosts fit), and exist only inside these namespaces. Every veth end is tuned so
that each endpoint and bridge port does its packet work in its own kernel thread (threaded
NAPI, GRO on, TSO and UDP segmentation off, interrupt coalescing), as a NIC would; without that every receiver's
delivery would run inside the sender's send call. The server's link has a queue, as a network
card has: a blast faster than the bridge takes it makes the sender wait instead of being dropped
at its own link. Every neighbour entry the programs need is static, so that a cut link or a busy
host never leaves one unresolved.

Every child runs under `timeout -k`, so that a hung peer cannot outlive its run.
"""

import ctypes
import hashlib
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

import session_harness  # noqa: E402
from session_harness import kill_tree  # noqa: E402

NETWORK = ipaddress.ip_network("198.18.0.0/15")
SERVER_ADDRESS = str(NETWORK.network_address + 1)
BRIDGE = "br0"
DEVICE = "eth0"
# Each endpoint and bridge port gets its own NAPI kernel thread; 50 us of polling before an
# interrupt is re-armed costs far less CPU than 20 us at twenty receivers.
NAPI_DEFER_HARD_IRQS = 10
GRO_FLUSH_TIMEOUT_NS = 50000
# A veth has no queue of its own: when its peer's 256-entry ring is full, a frame is dropped.
# With a queue on it, a full ring stops the queue (the sender then waits on its send buffer)
# until the peer's NAPI thread has taken frames off the ring. The limit counts frames (a
# segmented send counts once) and is never reached by one socket's 4 MiB send buffer.
SENDER_QUEUE_FRAMES = 10000
# A shaped link (shape_sender, shape): a token bucket at the given rate with the little room a
# switch port has; what does not fit is dropped, unseen by the sender, as on a wire.
SHAPED_BURST_BYTES = 64 * 1024
SHAPED_QUEUE_BYTES = 256 * 1024
# Priority -300: ahead of connection tracking, so the rules see every datagram.
FILTER_PRIORITY = -300
SET_UP_SECONDS = 60
KILL_GRACE_SECONDS = 5
CLONE_NEWNET = 0x40000000
LOSS_TABLE = "netbed_loss"
CUT_TABLE = "netbed_cut"
TOOLS = ["ip", "tc", "nsenter", "ethtool", "timeout", "nft"]


class NetbedError(Exception):
    """The testbed, or one of its faults, could not be set up."""


def missing_tools(tools):
    return [tool for tool in tools if shutil.which(tool) is None]


def run_checked(command, stdin=None, timeout=SET_UP_SECONDS):
    done = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise NetbedError("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                  done.stderr.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


def mac_of(address):
    """A locally administered MAC made from the address, the same every run."""
    packed = ipaddress.ip_address(address).packed
    return "02:00:" + ":".join("%02x" % byte for byte in packed)


_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(namespace, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket that lives in network namespace `namespace`: made on a short thread of its own
    that has entered that namespace (a network namespace belongs to a thread, and a socket keeps
    the one it was made in)."""
    result = {}

    def make():
        try:
            with open("/run/netns/%s" % namespace) as handle:
                if _libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into %s" % namespace)
            result["socket"] = socket.socket(family, kind)
        except OSError as problem:
            result["error"] = problem

    worker = threading.Thread(target=make)
    worker.start()
    worker.join()
    if "error" in result:
        raise result["error"]
    return result["socket"]


class Host:
    """One endpoint: its namespace, address and bridge port, and commands run inside it."""

    def __init__(self, netbed, namespace, address, port):
        self.netbed = netbed
        self.namespace = namespace
        self.address = address
        self.port = port  # its link's end on the bridge, in the bridge's namespace
        self.device = DEVICE

    def command(self, argv, limit):
        """The command line that runs argv here, killed after `limit` seconds."""
        return ["timeout", "-k", str(KILL_GRACE_SECONDS), "%g" % limit, "nsenter",
                "--net=/run/netns/%s" % self.namespace, "--"] + list(argv)

    def popen(self, argv, limit, **options):
        """argv as a child process here; close() kills it if it still runs."""
        process = subprocess.Popen(self.command(argv, limit), **options)
        self.netbed.processes.append(process)
        return process

    def run(self, argv, limit=SET_UP_SECONDS, stdin=None):
        return subprocess.run(self.command(argv, limit), input=stdin, capture_output=True, timeout=limit + 10)

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return socket_in(self.namespace, family, kind)

    def reaches(self, address, port, timeout=2.0):
        """True when a TCP connection from here to address:port is accepted within timeout."""
        probe = self.socket()
        probe.settimeout(timeout)
        try:
            probe.connect((address, port))
            return True
        except OSError:
            return False
        finally:
            probe.close()


class Delay:
    """A wire filter spliced into one client's link: its port moves from the network's bridge
    to a bridge of its own with tap A; a hub switch on A passes frames through the wire filter
    to tap B on the network's bridge, and back."""

    def __init__(self, netbed, index, ms, jitter_ms):
        self.netbed = netbed
        self.index = index
        port = netbed.clients[index].port
        self.bridge = "bd%d" % index
        self.tap_a = "ta%d" % index
        self.tap_b = "tb%d" % index
        self.folder = tempfile.mkdtemp(prefix="netbed-vde-%d-" % index)
        self.socket_dir = os.path.join(self.folder, "switch")
        self.switch_pid = None
        self.filter = None
        in_bridge = ["ip", "-n", netbed.bridge_namespace]
        for tap in (self.tap_a, self.tap_b):
            run_checked(in_bridge + ["tuntap", "add", "dev", tap, "mode", "tap"])
        run_checked(in_bridge + ["link", "add", self.bridge, "type", "bridge", "stp_state", "0",
                                 "mcast_snooping", "0"])
        run_checked(in_bridge + ["link", "set", self.bridge, "up"])
        run_checked(in_bridge + ["link", "set", port, "nomaster"])
        run_checked(in_bridge + ["link", "set", port, "master", self.bridge, "up"])
        run_checked(in_bridge + ["link", "set", self.tap_a, "master", self.bridge, "up"])
        run_checked(in_bridge + ["link", "set", self.tap_b, "master", BRIDGE, "up"])
        enter = ["nsenter", "--net=/run/netns/%s" % netbed.bridge_namespace, "--"]
        pidfile = os.path.join(self.folder, "switch.pid")
        with open(os.path.join(self.folder, "switch.log"), "wb") as log:
            done = subprocess.run(enter + ["vde_switch", "--daemon", "--hub", "--tap", self.tap_a, "--sock",
                                           self.socket_dir, "--pidfile", pidfile],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=SET_UP_SECONDS)
        if done.returncode != 0:
            raise NetbedError("vde_switch failed (%d): %s" % (done.returncode, self.log("switch.log")))
        deadline = time.monotonic() + 10
        while self.switch_pid is None and time.monotonic() < deadline:
            try:
                with open(pidfile) as text:
                    self.switch_pid = int(text.read().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        if self.switch_pid is None:
            raise NetbedError("vde_switch wrote no PID: %s" % self.log("switch.log"))
        # The wire filter reads commands from its standard input and ends at its end: a pipe
        # that never closes keeps it running, in a session of its own like a daemon, but with
        # a PID (its process group's) that close() can kill.
        script = "sleep infinity | wirefilter -v %s:tap://%s -d %d+%d" % (self.socket_dir, self.tap_b, ms, jitter_ms)
        with open(os.path.join(self.folder, "filter.log"), "wb") as log:
            self.filter = subprocess.Popen(["timeout", "-k", str(KILL_GRACE_SECONDS), "%g" % netbed.limit] + enter
                                           + ["sh", "-c", script], stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, start_new_session=True)
        time.sleep(0.5)
        if self.filter.poll() is not None:
            raise NetbedError("wirefilter ended at once: %s" % self.log("filter.log"))

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name), errors="replace") as text:
                return text.read().strip()
        except OSError:
            return ""

    def remove(self):
        if self.filter is not None:
            try:
                os.killpg(self.filter.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.filter.wait(timeout=SET_UP_SECONDS)
        if self.switch_pid is not None:
            try:
                os.kill(self.switch_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        in_bridge = ["ip", "-n", self.netbed.bridge_namespace]
        port = self.netbed.clients[self.index].port
        for command in (["link", "set", port, "nomaster"], ["link", "set", port, "master", BRIDGE, "up"],
                        ["link", "delete", self.bridge], ["link", "delete", self.tap_a],
                        ["link", "delete", self.tap_b]):
            subprocess.run(in_bridge + command, capture_output=True, timeout=SET_UP_SECONDS)
        shutil.rmtree(self.folder, ignore_errors=True)


class Netbed:
    """The server and `clients` clients on one bridge, built when created.

    `limit` bounds every child process started here, in seconds."""

    def __init__(self, clients, limit=600, prefix="nb"):
        if clients < 1 or clients > NETWORK.num_addresses - 3:
            raise NetbedError("%d clients do not fit in %s" % (clients, NETWORK))
        lacking = missing_tools(TOOLS)
        if lacking:
            raise NetbedError("missing tools: %s" % ", ".join(lacking))
        self.limit = limit
        self.prefix = prefix
        self.processes = []
        self.delays = {}
        self.drops = {}
        self.dropped_before = {}
        self.cuts = set()
        self.namespaces = []
        self.mounted = False
        self.bridge_namespace = "%s-bridge" % prefix
        self.server = Host(self, "%s-server" % prefix, SERVER_ADDRESS, "ps")
        self.clients = [Host(self, "%s-c%d" % (prefix, index), str(NETWORK.network_address + 2 + index),
                             "p%d" % index) for index in range(clients)]
        try:
            self._build()
        except (NetbedError, OSError, subprocess.TimeoutExpired):
            self.close()
            raise

    def _build(self):
        os.makedirs("/run/netns", exist_ok=True)
        if not os.path.ismount("/run/netns"):
            # Private to this run's mount namespace: the names cannot meet anyone else's.
            run_checked(["mount", "-t", "tmpfs", "netbed-netns", "/run/netns"])
            self.mounted = True
        self._add_namespace(self.bridge_namespace)
        bridge_commands = ["link add %s type bridge stp_state 0 mcast_snooping 0" % BRIDGE,
                           "link set %s up" % BRIDGE]
        for host in [self.server] + self.clients:
            self._add_namespace(host.namespace)
            bridge_commands += ["link add %s type veth peer name %s netns %s" % (host.port, DEVICE, host.namespace),
                                "link set %s master %s up" % (host.port, BRIDGE)]
        run_checked(["ip", "-n", self.bridge_namespace, "-batch", "-"], stdin="\n".join(bridge_commands).encode())
        # Where br_netfilter is loaded, bridged frames would go through the host's filters.
        for table in ("iptables", "ip6tables", "arptables"):
            subprocess.run(["ip", "netns", "exec", self.bridge_namespace, "sysctl", "-q", "-w",
                            "net.bridge.bridge-nf-call-%s=0" % table], capture_output=True, timeout=SET_UP_SECONDS)
        for host in [self.server] + self.clients:
            peers = self.clients if host is self.server else [self.server]
            commands = ["link set lo up",
                        "link set %s address %s" % (DEVICE, mac_of(host.address)),
                        "link set %s up" % DEVICE,
                        "address add %s/%d dev %s" % (host.address, NETWORK.prefixlen, DEVICE),
                        "route add 224.0.0.0/4 dev %s" % DEVICE]
            commands += ["neighbour replace %s lladdr %s dev %s nud permanent" % (peer.address, mac_of(peer.address),
                                                                                  DEVICE) for peer in peers]
            run_checked(["ip", "-n", host.namespace, "-batch", "-"], stdin="\n".join(commands).encode())
            self._tune(host.namespace, [DEVICE])
        self._tune(self.bridge_namespace, [host.port for host in [self.server] + self.clients])
        run_checked(["tc", "-n", self.server.namespace, "qdisc", "replace", "dev", DEVICE, "root", "pfifo", "limit",
                     str(SENDER_QUEUE_FRAMES)])

    def _add_namespace(self, name):
        run_checked(["ip", "netns", "add", name])
        self.namespaces.append(name)

    @staticmethod
    def _tune(namespace, devices):
        # A veth has its NAPI context only with GRO on (and both ends up), so that comes first;
        # with TSO on, bridged packets would quietly fall back to the sender's path. UDP
        # segmentation is done by the sending end, as a network card does before the wire, so
        # that the bridge and the loss rules see each datagram as a frame of its own.
        # ip netns exec mounts the namespace's own /sys, where the devices' knobs are.
        script = " && ".join("ethtool -K %s tso off tx-udp-segmentation off gro on && cd /sys/class/net/%s && echo 1 > threaded && "
                             "echo %d > napi_defer_hard_irqs && echo %d > gro_flush_timeout"
                             % (device, device, NAPI_DEFER_HARD_IRQS, GRO_FLUSH_TIMEOUT_NS) for device in devices)
        run_checked(["ip", "netns", "exec", namespace, "sh", "-c", script])

    # Faults, each on one client's link, each removable at any time.

    def drop(self, index, percent):
        """The bridge drops `percent` % of the UDP datagrams on their way to client `index` (0
        removes the rule); other protocols, the control connection among them, pass. On the
        bridge every datagram is a frame of its own, as on a wire: in the client's namespace a
        rule would see what its GRO has coalesced, and drop dozens of datagrams at once. All
        the loss rules sit behind one look-up by output port in one chain, so that the bridge,
        which forwards every datagram to every port in one kernel thread, pays for one rule a
        copy and not for a table a client."""
        # The table is made anew: every counter so far is kept aside first.
        for known in set(self.drops) | {index}:
            self.dropped_before[known] = self.dropped(known)
        self.drops.pop(index, None)
        if percent > 0:
            self.drops[index] = int(round(percent * 100))
        tables = ["table bridge %s {\n  chain forward {\n    type filter hook forward priority %d;\n"
                  % (LOSS_TABLE, FILTER_PRIORITY)]
        if self.drops:
            ports = ", ".join("\"%s\" : jump loss_%d" % (self.clients[k].port, k) for k in sorted(self.drops))
            tables.append("    oifname vmap { %s }\n" % ports)
        tables.append("  }\n")
        for k in sorted(self.drops):
            tables.append("  chain loss_%d {\n    ip protocol udp numgen random mod 10000 < %d counter drop\n  }\n"
                          % (k, self.drops[k]))
        tables.append("}\n")
        subprocess.run(["ip", "netns", "exec", self.bridge_namespace, "nft", "delete", "table", "bridge", LOSS_TABLE],
                       capture_output=True, timeout=SET_UP_SECONDS)
        run_checked(["ip", "netns", "exec", self.bridge_namespace, "nft", "-f", "-"], stdin="".join(tables).encode())

    def dropped(self, index):
        """Datagrams dropped so far on the way to client `index` by its loss rules, past and
        present."""
        before = self.dropped_before.get(index, 0)
        if index not in self.drops:
            return before
        listed = subprocess.run(["ip", "netns", "exec", self.bridge_namespace, "nft", "list", "chain", "bridge",
                                 LOSS_TABLE, "loss_%d" % index], capture_output=True, timeout=SET_UP_SECONDS)
        found = re.search(r"counter packets (\d+)", listed.stdout.decode(errors="replace"))
        return before + (int(found.group(1)) if found else 0)

    def overrun(self, index):
        """Datagrams lost so far on the way to client `index` other than by its loss rules:
        those its bridge port could not hand to the client's end of the link (a full ring, as
        a network card's), those its device dropped, and those that found its socket's buffer
        full. A machine busier than the stream loses these; they are as real as the rules'."""
        host = self.clients[index]
        port = self._link_stats(["ip", "netns", "exec", self.bridge_namespace], host.port)
        device = self._link_stats(host.command([], SET_UP_SECONDS), host.device)
        table = host.run(["cat", "/proc/net/snmp"]).stdout.decode(errors="replace")
        rows = [line.split()[1:] for line in table.splitlines() if line.startswith("Udp:")]
        if len(rows) < 2 or "RcvbufErrors" not in rows[0]:
            raise NetbedError("no UDP counters in %s:\n%s" % (host.namespace, table))
        return port["tx"]["dropped"] + device["rx"]["dropped"] + int(rows[1][rows[0].index("RcvbufErrors")])

    @staticmethod
    def _link_stats(prefix, device):
        listed = run_checked(prefix + ["ip", "-j", "-s", "link", "show", "dev", device])
        return json.loads(listed)[0]["stats64"]

    def _bridge_table(self, name, index, rules):
        run_checked(["ip", "netns", "exec", self.bridge_namespace, "nft", "-f", "-"],
                    stdin=("table bridge %s_%d {\n"
                           "  chain forward {\n"
                           "    type filter hook forward priority %d;\n"
                           "%s"
                           "  }\n"
                           "}\n" % (name, index, FILTER_PRIORITY, rules)).encode())

    def _bridge_table_delete(self, name, index):
        subprocess.run(["ip", "netns", "exec", self.bridge_namespace, "nft", "delete", "table", "bridge",
                        "%s_%d" % (name, index)], capture_output=True, timeout=SET_UP_SECONDS)

    def cut(self, index):
        """Every frame to and from client `index` is dropped on the bridge, as by a switch further
        away: its link stays up, its sends do not fail, nothing arrives."""
        port = self.clients[index].port
        self._bridge_table_delete(CUT_TABLE, index)
        self._bridge_table(CUT_TABLE, index, "    iifname \"%s\" drop\n    oifname \"%s\" drop\n" % (port, port))
        self.cuts.add(index)

    def restore(self, index):
        self._bridge_table_delete(CUT_TABLE, index)
        self.cuts.discard(index)

    def delay(self, index, ms, jitter_ms=0):
        """Both directions of client `index`'s link are delayed by ms ± jitter_ms (0 removes
        the delay). Needs vde_switch and wirefilter (NetbedError when they are missing)."""
        if index in self.delays:
            self.delays.pop(index).remove()
        if ms <= 0 and jitter_ms <= 0:
            return
        lacking = missing_tools(["vde_switch", "wirefilter"])
        if lacking:
            raise NetbedError("missing tools: %s (Debian packages vde-switch, vde-wirefilter)" % ", ".join(lacking))
        self.delays[index] = Delay(self, index, ms, jitter_ms)

    @staticmethod
    def _shaping(mbit):
        return ["tbf", "rate", "%dmbit" % mbit, "burst", str(SHAPED_BURST_BYTES), "limit", str(SHAPED_QUEUE_BYTES)]

    def shape_sender(self, mbit):
        """The server's link carries at most `mbit` Mbit/s, as a slower link further on would:
        a token bucket in place of its queue, with the room of a switch port (0 restores the
        queue)."""
        qdisc = self._shaping(mbit) if mbit > 0 else ["pfifo", "limit", str(SENDER_QUEUE_FRAMES)]
        run_checked(["tc", "-n", self.server.namespace, "qdisc", "replace", "dev", DEVICE, "root"] + qdisc)

    def shape(self, index, mbit):
        """The bridge sends at most `mbit` Mbit/s to client `index`, as a slow port or a slow
        machine's link would (0 removes the limit)."""
        port = self.clients[index].port
        if mbit > 0:
            run_checked(["tc", "-n", self.bridge_namespace, "qdisc", "replace", "dev", port, "root"]
                        + self._shaping(mbit))
        else:
            subprocess.run(["tc", "-n", self.bridge_namespace, "qdisc", "del", "dev", port, "root"],
                           capture_output=True, timeout=SET_UP_SECONDS)

    def close(self):
        """Kills every process started here, removes the faults and deletes the namespaces."""
        for process in self.processes:
            if process.poll() is None:
                kill_tree(process.pid)
        for process in self.processes:
            try:
                process.wait(timeout=SET_UP_SECONDS)
            except subprocess.TimeoutExpired:
                pass
        for index in list(self.delays):
            self.delays.pop(index).remove()
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=SET_UP_SECONDS)
        self.namespaces = []
        if self.mounted:
            subprocess.run(["umount", "/run/netns"], capture_output=True, timeout=SET_UP_SECONDS)
            self.mounted = False

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
        return False


class BedSession:
    """One scenario's testbed, image, server and clients: brantis-server in the server's
    namespace, brantis-clients in the clients' namespaces, all looking the session up at the
    server's address. Everything is killed and removed on exit.

    `sizes` are the image's file sizes; `limit` bounds every process, in seconds."""

    def __init__(self, programs, clients, sizes, limit=600, tcp_port=9100):
        self.programs = programs
        self.limit = limit
        self.tcp_port = tcp_port
        self.resolver_port = 31527
        self.folder = tempfile.mkdtemp(prefix="brantis-netbed-")
        self.server = None
        self.clients = []
        self.listeners = []
        self.bed = None
        try:
            self.image = session_harness.Image(self.folder, sizes)
            self.digest = hashlib.sha256(self.image.data).hexdigest()
            self.bed = Netbed(clients, limit=limit)
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
        return False

    def close(self):
        for client in self.clients:
            client.kill()
        if self.server is not None:
            self.server.kill()
        for listener in self.listeners:
            listener.close()
        if self.bed is not None:
            self.bed.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def start_server(self, auto_start, packet_delay=0.0, options=()):
        """The server, once it has started; an earlier one is killed first."""
        if self.server is not None:
            self.server.kill()
        self.server = session_harness.Server(self.programs.server, self.image, auto_start, self.resolver_port,
                                          prefix=self.bed.server.command([], self.limit), tcp_port=self.tcp_port,
                                          packet_delay=packet_delay, options=options)
        self.server.wait_for_line(r"\] Server Started\.$")
        return self.server

    def start_client(self, index, name, **options):
        """A brantis-client on client host `index`, restoring to a file of its own."""
        client = session_harness.Client(self.programs.client, self.path("%s.img" % name), self.resolver_port,
                                     name=name, server=SERVER_ADDRESS,
                                     prefix=self.bed.clients[index].command([], self.limit), **options)
        self.clients.append(client)
        return client

    def listen(self, index):
        """A listener on the group at client host `index`, joined before the multicast starts."""
        host = self.bed.clients[index]
        listener = session_harness.GroupListener(self.tcp_port, interface=host.address,
                                              sock=host.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.listeners.append(listener)
        return listener

    def rows(self):
        """The server's `clients` table as {program: row}."""
        return {row[3]: row for row in self.server.clients_table() if len(row) >= 7}

    def wait_ready(self, names, timeout):
        """Waits until every named client shows Ready in the server's table."""
        def all_ready():
            rows = self.rows()
            return all(name in rows and rows[name][1] == "Ready" for name in names)
        session_harness.wait_until(all_ready, timeout, "Ready of %s" % ", ".join(names))

    def difference(self, path):
        """None when the file holds exactly the image (by digest), else what differs."""
        try:
            size = os.path.getsize(path)
        except OSError:
            return "%s does not exist" % path
        if size != len(self.image):
            return "%s has %d bytes, the image %d" % (path, size, len(self.image))
        digest = hashlib.sha256()
        with open(path, "rb") as restored:
            for block in iter(lambda: restored.read(1 << 22), b""):
                digest.update(block)
        if digest.hexdigest() == self.digest:
            return None
        return self.image.same_as(path) or "%s differs from the image" % path


def require_testbed():
    """Raises Skip when this machine cannot build a testbed (not root, a tool missing)."""
    if os.geteuid() != 0:
        raise session_harness.Skip("the testbed needs root (network namespaces, bridges, nftables)")
    lacking = missing_tools(TOOLS)
    if lacking:
        raise session_harness.Skip("missing tools: %s (run scripts/setup)" % ", ".join(lacking))


def open_session(programs, clients, sizes, limit=600):
    """A BedSession, or Skip when this machine cannot build one (not root, a tool missing)."""
    require_testbed()
    try:
        return BedSession(programs, clients, sizes, limit)
    except NetbedError as problem:
        raise session_harness.Failure("the testbed could not be built: %s" % problem)
