"""The session benchmark's network: one sender and N receivers, each in a network namespace of
its own, joined by a bridge in another, with the veth ends tuned so that every endpoint and
bridge port does its packet work in its own kernel thread (threaded NAPI), as a NIC would.
Without that, every receiver's delivery runs inside the sender's send call and the figures
show the testbed, not the programs.

The namespaces are made inside the private mount and network namespace that scripts/netns-run
gives the benchmark, with a private /run/netns: nothing of them is visible outside, and they go
when the benchmark's processes end. Addresses come from 198.18.0.0/15, the range set aside for
network benchmarks, and exist only inside these namespaces.

The fallback, `Loopback`, puts every program on 127.0.0.1 in the benchmark's own namespace.
"""

import os
import subprocess

SENDER_ADDRESS = "198.18.0.1"
PREFIX = 24
BRIDGE_NS = "bench-bridge"
SENDER_NS = "bench-sender"


def run(command, check=True):
    done = subprocess.run(command, capture_output=True, timeout=60)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace").strip()))
    return done.returncode == 0


def in_namespace(name, command):
    """The command line that runs `command` in namespace `name` (no fork: same process)."""
    return ["nsenter", "--net=/run/netns/%s" % name] + command


class Loopback:
    """Everything on 127.0.0.1 in one namespace: fit for one receiver, unfair for more (every
    receiver's delivery runs in the sender's send call)."""

    description = "loopback in one private namespace (the sender pays for every receiver's delivery)"
    server_address = "127.0.0.1"

    def use(self, receivers):
        del receivers

    def sender(self, command):
        return command

    def receiver(self, index, command):
        del index
        return command

    def close(self):
        pass


class Bridge:
    """A sender and `receivers` receivers on one bridge, built when created."""

    description = "veth + bridge, one namespace per endpoint, threaded NAPI, GRO on, TSO off"
    server_address = SENDER_ADDRESS

    def __init__(self, receivers):
        self.receivers = receivers
        os.makedirs("/run/netns", exist_ok=True)
        # Private to the benchmark's mount namespace: the names cannot meet anyone else's.
        run(["mount", "-t", "tmpfs", "bench-netns", "/run/netns"])
        run(["ip", "netns", "add", BRIDGE_NS])
        run(["ip", "-n", BRIDGE_NS, "link", "add", "br0", "type", "bridge", "stp_state", "0",
             "mcast_snooping", "0"])
        run(["ip", "-n", BRIDGE_NS, "link", "set", "br0", "up"])
        # Where br_netfilter is loaded, bridged frames would go through the host's filters.
        for table in ("iptables", "ip6tables", "arptables"):
            run(["ip", "netns", "exec", BRIDGE_NS, "sysctl", "-q", "-w", "net.bridge.bridge-nf-call-%s=0" % table],
                check=False)
        self._endpoint(SENDER_NS, "s0", "ps", SENDER_ADDRESS)
        for index in range(1, receivers + 1):
            self._endpoint(self._receiver_ns(index), "c%d" % index, "p%d" % index, "198.18.0.%d" % (index + 1))

    @staticmethod
    def _receiver_ns(index):
        return "bench-r%d" % index

    def _endpoint(self, namespace, device, port, address):
        run(["ip", "netns", "add", namespace])
        run(["ip", "link", "add", device, "netns", namespace, "type", "veth", "peer", "name", port, "netns",
             BRIDGE_NS])
        run(["ip", "-n", BRIDGE_NS, "link", "set", port, "master", "br0", "up"])
        run(["ip", "-n", namespace, "link", "set", "lo", "up"])
        run(["ip", "-n", namespace, "link", "set", device, "up"])
        run(["ip", "-n", namespace, "addr", "add", "%s/%d" % (address, PREFIX), "dev", device])
        run(["ip", "-n", namespace, "route", "add", "224.0.0.0/4", "dev", device])
        self._tune(namespace, device)
        self._tune(BRIDGE_NS, port)

    @staticmethod
    def _tune(namespace, device):
        # A veth has its NAPI context only with GRO on (and both ends up), so that comes first.
        run(["ip", "netns", "exec", namespace, "ethtool", "-K", device, "tso", "off", "gro", "on"])
        # ip netns exec mounts the namespace's own /sys, where the device's knobs are.
        script = ("cd /sys/class/net/%s && echo 1 > threaded && echo 10 > napi_defer_hard_irqs && "
                  "echo 50000 > gro_flush_timeout" % device)
        run(["ip", "netns", "exec", namespace, "sh", "-c", script])

    def use(self, receivers):
        """Only the first `receivers` bridge ports stay up: the bridge floods every datagram to
        every port that is up, so an idle receiver would still cost a copy."""
        for index in range(1, self.receivers + 1):
            run(["ip", "-n", BRIDGE_NS, "link", "set", "p%d" % index, "up" if index <= receivers else "down"])

    def sender(self, command):
        return in_namespace(SENDER_NS, command)

    def receiver(self, index, command):
        return in_namespace(self._receiver_ns(index + 1), command)

    def close(self):
        for index in range(1, self.receivers + 1):
            run(["ip", "netns", "delete", self._receiver_ns(index)], check=False)
        run(["ip", "netns", "delete", SENDER_NS], check=False)
        run(["ip", "netns", "delete", BRIDGE_NS], check=False)
        run(["umount", "/run/netns"], check=False)


def make_testbed(receivers, loopback_only):
    """The bridge testbed when this is root and it can be built, else loopback; and why."""
    if loopback_only:
        return Loopback(), "asked for"
    if os.geteuid() != 0:
        return Loopback(), "not root"
    for tool in ("ethtool", "nsenter"):
        if subprocess.run(["sh", "-c", "command -v %s" % tool], capture_output=True).returncode != 0:
            return Loopback(), "%s is missing" % tool
    try:
        return Bridge(receivers), None
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as problem:
        return Loopback(), "the bridge testbed could not be built (%s)" % problem
