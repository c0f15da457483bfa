"""An image changed on the server's disk while the room receives it, once a quarter of the
image has been on the group: another program writes to a file (write(2), or through a shared
mapping, with or without putting its times back), cuts it short or extends it, renames a file
over it, replaces it with a new one, or only sets its times to what they were. The server must
name the file and what happened to it and end the multicast with result 64; every client must
fail with ExitMulticastFailed, none holding a copy that passes for the image, on a testbed of
real hosts (netbed.py).
"""

import mmap
import os
import re
import shutil

import scenario  # noqa: F401  (puts tests/e2e on the import path)
from scenario import Scenario

import netbed
from fault_scenarios import PACE, QUICK_SIZES, all_end, expect_server_exit, start_mid_pass, status
from session_harness import check

CLIENTS = 4
LIMIT = 600
MEBIBYTE = 1 << 20


def rewrite_first_mebibyte(path):
    with open(path, "r+b") as image:
        image.write(bytes(MEBIBYTE))


def cut_to_half(path):
    os.truncate(path, os.path.getsize(path) // 2)


def extend_by_a_mebibyte(path):
    with open(path, "ab") as image:
        image.write(bytes(MEBIBYTE))


def rename_a_copy_over(path):
    """The same bytes in another file, renamed over the image's: only its identity differs."""
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)


def replace_with_new_bytes(path):
    size = os.path.getsize(path)
    os.remove(path)
    with open(path, "wb") as image:
        image.write(b"N" * size)


def write_through_mapping(path, put_times_back):
    """Rewrites the file's last mebibyte, not yet sent, through a shared mapping: no write(2),
    so no event. The descriptor stays open (returned, for the scenario to close at its end), as
    a program that keeps its file open would hold it: closing it would be an event of its own."""
    before = os.stat(path)
    handle = os.open(path, os.O_RDWR)
    with mmap.mmap(handle, before.st_size, mmap.MAP_SHARED) as mapped:
        mapped[before.st_size - MEBIBYTE:] = b"M" * MEBIBYTE
    if put_times_back:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    return handle


def set_times_as_they_are(path):
    now = os.stat(path)
    os.utime(path, ns=(now.st_atime_ns, now.st_mtime_ns))


def changed(change, last_file, what):
    def run(programs):
        with netbed.open_session(programs, CLIENTS, QUICK_SIZES, LIMIT) as session:
            server = session.start_server(0, packet_delay=PACE)
            running, _ = start_mid_pass(session, CLIENTS)
            path = session.image.files[-1 if last_file else 0]
            held = change(path)
            try:
                slowest = all_end(running, "the change")
            finally:
                if held is not None:
                    os.close(held)
            for client in running:
                check(client.status == status("ExitMulticastFailed"),
                      "%s; expected ExitMulticastFailed" % client.describe())
                check(re.search(r"result 64\b", client.stderr), "client %s does not say why it failed:\n%s"
                      % (client.name, client.stderr))
                check(session.difference(client.target) is not None, "client %s holds the whole image" % client.name)
            # A change made in two steps may be seen between them: any of its names is right.
            named = ["Image file %s changed during the multicast (%s)" % (path, text)
                     for text in ((what,) if isinstance(what, str) else what)]
            server.wait_for_line(r"\] Multicast Stopped\.$")
            check(any(text in line for line in server.seen for text in named), "the server did not log %s:\n%s"
                  % (" or ".join(repr(text) for text in named), server.output()))
            server.command("quit")
            expect_server_exit(server, 0)
            return "every client failed with result 64 within %.1f s of the change" % slowest
    return run


SCENARIOS = [
    Scenario(name, CLIENTS, faults, True, changed(change, last_file, what))
    for name, faults, change, last_file, what in [
        ("image-rewritten", "first MiB of the image rewritten mid-pass", rewrite_first_mebibyte, False,
         "it was written to"),
        ("image-cut", "last image file cut to half mid-pass", cut_to_half, True, "it was cut short"),
        ("image-extended", "first image file extended by 1 MiB mid-pass", extend_by_a_mebibyte, False,
         "it was written to"),
        ("image-renamed-over", "a copy of the first image file renamed over it mid-pass", rename_a_copy_over,
         False, "it was moved or replaced"),
        ("image-replaced", "last image file deleted and written anew mid-pass", replace_with_new_bytes, True,
         "it was deleted"),
        ("image-mapped-write", "first image file written through a shared mapping mid-pass",
         lambda path: write_through_mapping(path, False), False, "it was written to"),
        ("image-mapped-write-times-back", "a shared-mapping write mid-pass, then its old times put back",
         lambda path: write_through_mapping(path, True), False, ("its times were set", "it was written to")),
        ("image-times-set", "the first image file's times set to what they were mid-pass", set_times_as_they_are,
         False, "its times were set"),
    ]
]
