#!/usr/bin/env python3
"""The image digest as brantis-server logs it, against scripts/image-digest, in a private
network namespace.

agree-and-cache: an image with holes, written zeros, continuation files and a short last
block; the first start computes the digest (after "Server Started.", which it never holds
back), the script gives the same digest, the status command's reply and the image_digest
event (against docs/events.schema.json) carry it, a second start reads it from the cache in the
folder --state-dir names, --check prints it too, and after a change to a continuation file
the next start computes the new digest, again the script's.

quit-while-hashing: a server asked to quit while it hashes a terabyte of holes ends (within
the harness's time-out) without a digest and leaves no cache entry.

usage: image_digest.py SERVER CLIENT SCENARIO
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import session_harness  # noqa: E402
from event_stream import validator  # noqa: E402
from session_harness import script_digest, PASSWORD, SESSION, TIMEOUT, Server, check  # noqa: E402

MIB = 1 << 20
DIGEST = r"Image digest: ([0-9a-f]{64}) \((\d+) blocks of 1 MiB, (\d+) of them zeros; (computed in [\d.]+ s|read from the cache)\)"


class SparseImage:
    """Files written piece by piece: ("data", n) random bytes, ("zeros", n) written zeros,
    ("hole", n) skipped."""

    def __init__(self, folder, files):
        self.first = os.path.join(folder, "image.zev")
        self.files = [self.first] + [os.path.join(folder, "image.%d" % n) for n in range(1, len(files))]
        for path, pieces in zip(self.files, files):
            with open(path, "wb") as out:
                for kind, length in pieces:
                    if kind == "hole":
                        out.seek(length, os.SEEK_CUR)
                    else:
                        out.write(os.urandom(length) if kind == "data" else bytes(length))
                out.truncate()



def check_digest_event(events_path, found):
    """The events file holds one image_digest event, with the logged digest, that fits the schema."""
    with open(events_path) as stream:
        events = [json.loads(line) for line in stream if line.strip()]
    digests = [event for event in events if event["event"] == "image_digest"]
    check(len(digests) == 1, "%d image_digest events:\n%s" % (len(digests), events))
    event = digests[0]
    errors = list(validator().iter_errors(event))
    check(not errors, "the image_digest event does not fit the schema: %s" % errors)
    source = "cache" if found.group(4) == "read from the cache" else "computed"
    check((event["image_digest"], event["blocks"], event["zero_blocks"], event["source"])
          == (found.group(1), int(found.group(2)), int(found.group(3)), source), "the event: %s" % event)
    names = [event["event"] for event in events]
    check(names.index("session_started") < names.index("image_digest") < names.index("session_stopped"),
          "the image_digest event is out of place: %s" % names)


def serve_once(server_program, image, state):
    """The digest line of one start, and whether "Server Started." came before it."""
    events_path = os.path.join(os.path.dirname(state), "events-%d.json" % len(os.listdir(os.path.dirname(state))))
    server = Server(server_program, image, 0, 31527, options=["--state-dir", state, "--events", events_path])
    try:
        started = server.wait_for_line(r"\] (Server Started\.|Image digest: )")
        check("Server Started." in started, "the digest came before the start:\n%s" % server.output())
        found = re.search(DIGEST, server.wait_for_line(r"Image digest: "))
        check(found is not None, "an unexpected digest line:\n%s" % server.output())
        server.command("status")
        status = json.loads(server.wait_for_line(r'^\{"'))
        check(status.get("image_digest") == found.group(1), "the status reply: %s" % status)
        server.command("quit")
        check(server.exit_status() == 0, "the server did not end cleanly:\n%s" % server.output())
        check(not re.search(r"Image manifest not computed|No manifest cache", server.output()),
              "the manifest went wrong:\n%s" % server.output())
        check_digest_event(events_path, found)
        return found
    finally:
        server.kill()


def agree_and_cache(programs, folder):
    server_program = programs[0]
    image = SparseImage(folder, [
        [("data", 5000), ("hole", 3 * MIB), ("zeros", MIB + 17), ("data", MIB // 2)],
        [("hole", MIB // 3), ("data", 2 * MIB + 1)],
        [("zeros", 4096), ("data", 777)],
    ])
    state = os.path.join(folder, "state", "brantis")
    os.makedirs(os.path.dirname(state))
    expected = script_digest(image.first)
    size = sum(os.path.getsize(path) for path in image.files)

    first = serve_once(server_program, image, state)
    check(first.group(1) == expected, "the server says %s, the script %s" % (first.group(1), expected))
    check(int(first.group(2)) == (size + MIB - 1) // MIB, "%s blocks for %d bytes" % (first.group(2), size))
    check(int(first.group(3)) >= 3, "only %s zero blocks" % first.group(3))
    check(first.group(4).startswith("computed"), "a first start read %r" % first.group(4))

    second = serve_once(server_program, image, state)
    check(second.group(1) == expected and second.group(4) == "read from the cache",
          "the second start: %s" % second.group(0))

    done = subprocess.run([server_program, "--check", "--state-dir", state, image.first, SESSION, PASSWORD],
                          capture_output=True, timeout=TIMEOUT, text=True)
    check(done.returncode == 0, "--check ended with %d: %s" % (done.returncode, done.stderr))
    check("Image digest: %s (" % expected in done.stdout and "read from the cache" in done.stdout,
          "--check said:\n%s" % done.stdout)

    with open(image.files[1], "r+b") as changed:
        changed.seek(MIB)
        changed.write(b"changed")
    renewed = script_digest(image.first)
    check(renewed != expected, "the script's digest did not change with the image")
    third = serve_once(server_program, image, state)
    check(third.group(1) == renewed and third.group(4).startswith("computed"),
          "after the change: %s (the script: %s)" % (third.group(0), renewed))


def quit_while_hashing(programs, folder):
    image = SparseImage(folder, [[("data", 10), ("hole", MIB * MIB)]])
    state = os.path.join(folder, "state")
    server = Server(programs[0], image, 0, 31527, options=["--state-dir", state])
    try:
        server.wait_for_line(r"\] Server Started\.$")
        server.command("quit")
        check(server.exit_status() == 0, "the server did not end cleanly:\n%s" % server.output())
        check("Image digest:" not in server.output(), "a digest of a stopped computation:\n%s" % server.output())
        entries = os.listdir(state) if os.path.isdir(state) else []
        check(entries == [], "the cache holds %s" % entries)
    finally:
        server.kill()


SCENARIOS = {"agree-and-cache": agree_and_cache, "quit-while-hashing": quit_while_hashing}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in SCENARIOS:
        sys.stderr.write(__doc__.split("\n\n")[-1] + "\n")
        return 2
    session_harness.require_private_namespace()
    folder = session_harness.tempfile.mkdtemp(prefix="brantis-digest-")
    try:
        SCENARIOS[sys.argv[3]](sys.argv[1:3], folder)
    except session_harness.Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        session_harness.shutil.rmtree(folder, ignore_errors=True)
    print("ok: %s" % sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
