"""An image changed on the server's disk while the room receives it: another program rewrites
the first mebibyte in place, or cuts the last file short, once a quarter of the image has been
on the group. The server must name the file and what happened to it and end the multicast with
result 64; every client must fail with ExitMulticastFailed, none holding a copy that passes
for the image, on a testbed of real hosts (netbed.py).
"""

import os
import re

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

import netbed
from fault_scenarios import PACE, QUICK_SIZES, all_end, expect_server_exit, start_mid_pass, status
from session_harness import check

CLIENTS = 4
LIMIT = 600


def rewrite_first_mebibyte(path):
    with open(path, "r+b") as image:
        image.write(bytes(1 << 20))


def cut_to_half(path):
    os.truncate(path, os.path.getsize(path) // 2)


def changed(change, last_file, what):
    def run(programs):
        with netbed.open_session(programs, CLIENTS, QUICK_SIZES, LIMIT) as session:
            server = session.start_server(0, packet_delay=PACE)
            running, _ = start_mid_pass(session, CLIENTS)
            path = session.image.files[-1 if last_file else 0]
            change(path)
            slowest = all_end(running, "the change")
            for client in running:
                check(client.status == status("ExitMulticastFailed"),
                      "%s; expected ExitMulticastFailed" % client.describe())
                check(re.search(r"result 64\b", client.stderr), "client %s does not say why it failed:\n%s"
                      % (client.name, client.stderr))
                check(session.difference(client.target) is not None, "client %s holds the whole image" % client.name)
            named = "Image file %s changed during the multicast (%s)" % (path, what)
            server.wait_for_line(r"\] Multicast Stopped\.$")
            check(any(named in line for line in server.seen), "the server did not log %r:\n%s"
                  % (named, server.output()))
            server.command("quit")
            expect_server_exit(server, 0)
            return "every client failed with result 64 within %.1f s of the change" % slowest
    return run


SCENARIOS = [
    Scenario("image-rewritten", CLIENTS, "first MiB of the image rewritten mid-pass", True,
             changed(rewrite_first_mebibyte, False, "it was written to")),
    Scenario("image-cut", CLIENTS, "last image file cut to half mid-pass", True,
             changed(cut_to_half, True, "it was cut short")),
]
