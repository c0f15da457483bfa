#!/usr/bin/env python3
"""Restores that receive only what TARGET lacks, in a private network namespace.

sparse-file: an image mostly of holes (and one block of written zeros) restored to a new file
and over a larger file of other bytes, verified and with --no-verify: the zero blocks are not
asked for, TARGET keeps them as holes, and it reads back as the image.
sparse-device: the same to a loop block device filled with other bytes first, so that the
zeros it reads back were made by the client (skipped where no loop device can be set up),
then again with --delta after bytes of a data block and of a block of zeros were changed.
delta: a TARGET that holds the image with a few blocks changed, restored with --delta: only
about those blocks come, and TARGET reads back as the image; over a sparse image, blocks of
zeros that TARGET holds other bytes in are made holes again, not received.
delta-without-manifest: through a relay playing a server without the extension, --delta says
it cannot compare and the whole image comes.
continued: a restore killed part way and run again with --delta receives less than the image
the second time and ends with the image.
zeros-on-data: a manifest that marks a data block as zeros ends the client before anything is
written.
refusals: --delta on a file smaller than the image is refused before Ready and leaves the file
as it was, and on a missing file creates none; --delta with --validate is a usage error.

usage: sparse_delta_sessions.py SERVER CLIENT SCENARIO
"""

import json
import os
import random
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import session_harness  # noqa: E402
import verified_sessions  # noqa: E402
from session_harness import TIMEOUT, Skip, check  # noqa: E402

MIB = 1 << 20
STATUSES = {}
# (start, length) of the data in the sparse image; everything else is a hole, but for one
# block written as zeros.
SPARSE_SIZE = 24 * MIB + 333
SPARSE_EXTENTS = [(0, MIB + 100), (8 * MIB, 2 * MIB), (15 * MIB + 7, 5000), (24 * MIB, 333)]
WRITTEN_ZEROS = (12 * MIB, MIB)
# The data blocks of that image: 0, 1, 8, 9, 15 and the last, short one.
SPARSE_DATA_BYTES = 5 * MIB + 333


def make_sparse_image(session):
    """Rewrites the session's image as one file of SPARSE_SIZE bytes, holes but for
    SPARSE_EXTENTS."""
    generator = random.Random(7)
    data = bytearray(SPARSE_SIZE)
    with open(session.image.first, "wb") as out:
        out.truncate(SPARSE_SIZE)
        for start, length in SPARSE_EXTENTS:
            data[start:start + length] = generator.randbytes(length)
            out.seek(start)
            out.write(data[start:start + length])
        out.seek(WRITTEN_ZEROS[0])
        out.write(bytes(WRITTEN_ZEROS[1]))
    for continuation in session.image.files[1:]:
        os.unlink(continuation)
    session.image.files = [session.image.first]
    session.image.data = bytes(data)


def serve(session):
    server = session.start_server(1, options=["--state-dir", session.path("state")])
    server.wait_for_line(r"Image digest: ")
    return server


def restore(session, target, extra=()):
    """A client run to its end with --json; its summary object."""
    client = session_harness.Client(session.client_program, target, session.resolver_port,
                                    extra=["--json"] + list(extra))
    session.clients.append(client)
    status = client.finish()
    check(status == 0, client.describe())
    difference = session.image.same_as(target)
    check(difference is None, "%s\n%s" % (difference, client.describe()))
    return client, json.loads(client.stdout)


def allocated(path):
    return os.stat(path).st_blocks * 512


def check_sparse_summary(client, summary, zero_bytes):
    received = summary.get("bytes_from_multicast", summary["bytes_received"]) + summary["bytes_fetched_over_tcp"]
    check(received <= SPARSE_DATA_BYTES, "%d bytes received, the image has %d of data:\n%s"
          % (received, SPARSE_DATA_BYTES, client.describe()))
    check(summary.get("bytes_not_asked_for") == zero_bytes, "not the %d bytes of zeros left unasked:\n%s"
          % (zero_bytes, client.describe()))
    check("%d of the image's %d bytes are zeros and will not be asked for" % (zero_bytes, SPARSE_SIZE)
          in client.stderr, client.describe())


def sparse_file(session):
    make_sparse_image(session)
    serve(session)
    zero_bytes = SPARSE_SIZE - SPARSE_DATA_BYTES
    # (TARGET's name, what it held before, client options)
    cases = [
        ("new.img", None, []),
        ("unverified.img", None, ["--no-verify"]),
        ("overwritten.img", b"\xa5" * (SPARSE_SIZE + 3 * MIB), []),
    ]
    for name, before, extra in cases:
        target = session.path(name)
        if before is not None:
            with open(target, "wb") as out:
                out.write(before)
        client, summary = restore(session, target, extra)
        check(allocated(target) <= 1.2 * SPARSE_DATA_BYTES + 256 * 1024,
              "%s takes %d bytes on disk for %d bytes of data" % (name, allocated(target), SPARSE_DATA_BYTES))
        check(summary["verification"] == ("off" if extra else "verified"), client.describe())
        check_sparse_summary(client, summary, zero_bytes)


class LoopDevice:
    """A loop block device over a file of `size` bytes of 0xA5, detached on exit."""

    def __init__(self, backing, size):
        with open(backing, "wb") as out:
            out.write(b"\xa5" * size)
        try:
            done = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True, text=True,
                                  timeout=TIMEOUT)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise Skip("no loop device can be set up here: %s" % error)
        if done.returncode != 0:
            raise Skip("no loop device can be set up here: %s" % done.stderr.strip())
        self.path = done.stdout.strip()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        subprocess.run(["losetup", "--detach", self.path], capture_output=True, timeout=TIMEOUT)
        return False


def read_device(path, size):
    with open(path, "rb") as device:
        return device.read(size)


def sparse_device(session):
    make_sparse_image(session)
    serve(session)
    size = SPARSE_SIZE + MIB - 333
    with LoopDevice(session.path("backing"), size) as device:
        client = session_harness.Client(session.client_program, device.path, session.resolver_port,
                                        extra=["--json"])
        session.clients.append(client)
        check(client.finish() == 0, client.describe())
        summary = json.loads(client.stdout)
        check_sparse_summary(client, summary, SPARSE_SIZE - SPARSE_DATA_BYTES)
        check(summary["verification"] == "verified", client.describe())
        held = read_device(device.path, size)
        check(held[:SPARSE_SIZE] == session.image.data, "the device does not hold the image")
        check(held[SPARSE_SIZE:] == b"\xa5" * (size - SPARSE_SIZE), "the device was written past the image")
        # Other bytes in a data block and a block of zeros: --delta receives the first, and the
        # device zeroes the second.
        with open(device.path, "r+b") as changed:
            for block in (9, 20):
                changed.seek(block * MIB + 99)
                changed.write(b"\x5a" * 1000)
        again = session_harness.Client(session.client_program, device.path, session.resolver_port,
                                       extra=["--json", "--delta"])
        session.clients.append(again)
        check(again.finish() == 0, again.describe())
        check_delta(session, again, json.loads(again.stdout), device.path, [9], [20])
        check(read_device(device.path, SPARSE_SIZE) == session.image.data, "the device does not hold the image")


def change_blocks(blocks):
    """A change() for Image.copy_to that alters one byte in each of these blocks."""
    def change(data):
        for block in blocks:
            data[block * MIB + 4321] ^= 0x5A
    return change


def check_delta(session, client, summary, target, changed_data, changed_zeros=()):
    """Only the changed data blocks came; the changed zero blocks were zeroed here."""
    received = summary["bytes_from_multicast"] + summary["bytes_fetched_over_tcp"]
    check(received <= len(changed_data) * MIB, "%d bytes received for %d changed data blocks\n%s"
          % (received, len(changed_data), client.describe()))
    check(summary["verification"] == "verified", client.describe())
    blocks = (len(session.image) + MIB - 1) // MIB
    unchanged = blocks - len(changed_data) - len(changed_zeros)
    check("--delta: %d of %d blocks of %s already match the image; %d bytes left to receive"
          % (unchanged, blocks, target, len(changed_data) * MIB) in client.stderr, client.describe())


def delta(session):
    serve(session)
    changed = [2, 7, 19]
    target = session.path("delta.img")
    session.image.copy_to(target, change_blocks(changed))
    client, summary = restore(session, target, ["--delta"])
    check(summary["bytes_not_asked_for"] == len(session.image) - len(changed) * MIB, client.describe())
    check_delta(session, client, summary, target, changed)
    # A sparse image over a TARGET holding it with other bytes in a data block and in two
    # blocks of zeros (one of them the written zeros): those become holes again, unasked.
    make_sparse_image(session)
    serve(session)
    target = session.path("sparse-delta.img")
    session.image.copy_to(target, change_blocks([8, 3, 12]))
    client, summary = restore(session, target, ["--delta"])
    check_delta(session, client, summary, target, [8], [3, 12])
    check(summary["bytes_not_asked_for"] == SPARSE_SIZE - MIB, client.describe())
    check(allocated(target) <= 1.2 * SPARSE_DATA_BYTES + 256 * 1024,
          "%s takes %d bytes on disk for %d bytes of data" % (target, allocated(target), SPARSE_DATA_BYTES))


def delta_without_manifest(session):
    """Through a relay that plays a server without the extension: --delta says it cannot
    compare and restores the whole image."""
    target = session.path("relayed.img")
    session.image.copy_to(target, change_blocks([1]))
    client, relay, status = verified_sessions.relayed(session, "plain", extra=["--delta", "--json"])
    check(status == 0, client.describe())
    check(session.image.same_as(target) is None, "TARGET differs from the image")
    check("--delta: the server offers no image manifest to compare %s with; the whole image will be received"
          % target in client.stderr, client.describe())
    check(json.loads(client.stdout)["bytes_from_multicast"] == len(session.image), client.describe())


def continued(session):
    # Slowed, the client is caught part way through: TARGET is sparse, so what it has written
    # shows as its allocated bytes.
    server = session.start_server(1, options=["--state-dir", session.path("state")], packet_delay=0.0002)
    server.wait_for_line(r"Image digest: ")
    target = session.path("continued.img")
    first = session.start_client("continued.img", extra=["--json"])
    session_harness.wait_until(lambda: os.path.exists(target) and allocated(target) >= 0.3 * len(session.image),
                               TIMEOUT, "a third of the image in TARGET")
    first.signal(signal.SIGKILL)
    first.finish()
    check(first.status != 0, "the client ended before it was stopped:\n%s" % first.describe())
    held_before = allocated(target)
    check(held_before < len(session.image), "the first client wrote the whole image")
    client, summary = restore(session, target, ["--delta"])
    received = summary["bytes_from_multicast"] + summary["bytes_fetched_over_tcp"]
    check(received < len(session.image) - 0.25 * len(session.image),
          "%d bytes received again of %d\n%s" % (received, len(session.image), client.describe()))
    check(summary["verification"] == "verified", client.describe())


def zeros_on_data(session):
    """Through a relay that marks a data block as zeros in the manifest (which the image digest
    does not cover): the client ends before anything is written, with --no-verify too, as the
    blocks of zeros are never asked for whether checked or not."""
    client, relay, status = verified_sessions.relayed(session, "mark-zeros", extra=["--no-verify"])
    check(relay.tampered, "the relay saw no manifest records")
    check(status == STATUSES["ExitServerGone"], client.describe())
    check("the server's image manifest is malformed at block 0" in client.stderr, client.describe())
    check(not os.path.exists(client.target), "TARGET was created from a manifest that lies about zeros")


def refusals(session):
    serve(session)
    small = session.path("small.img")
    before = session.image.data[:len(session.image) - MIB]
    with open(small, "wb") as out:
        out.write(before)
    stamp = os.stat(small).st_mtime_ns
    client = session.start_client("small.img", extra=["--delta"])
    check(client.finish() == STATUSES["ExitTargetError"], client.describe())
    check(re.search(r"too few for the image of \d+ bytes; --delta", client.stderr), client.describe())
    check("ready; waiting" not in client.stderr, "the client declared itself ready:\n%s" % client.describe())
    with open(small, "rb") as kept:
        check(kept.read() == before, "the refused TARGET was changed")
    check(os.stat(small).st_mtime_ns == stamp, "the refused TARGET was written")
    missing = session.start_client("missing.img", extra=["--delta"])
    check(missing.finish() == STATUSES["ExitTargetError"], missing.describe())
    check("--delta needs a TARGET that holds the image" in missing.stderr, missing.describe())
    check(not os.path.exists(missing.target), "a missing TARGET was created for --delta")
    usage = session.start_client("never.img", extra=["--delta"], validate=True)
    check(usage.finish() == STATUSES["ExitUsage"], usage.describe())
    check("--validate" in usage.stderr, usage.describe())
    check(not os.path.exists(usage.target), "TARGET was created on a usage error")


SCENARIOS = {
    "sparse-file": (sparse_file, [1]),
    "sparse-device": (sparse_device, [1]),
    "delta": (delta, [20 * MIB + 99, 3 * MIB]),
    "continued": (continued, [48 * MIB]),
    "delta-without-manifest": (delta_without_manifest, [2 * MIB + 5]),
    "zeros-on-data": (zeros_on_data, [2 * MIB + 5]),
    "refusals": (refusals, [3 * MIB + 5]),
}

if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUSES))
