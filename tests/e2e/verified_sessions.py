#!/usr/bin/env python3
"""Restores checked against the server's image manifest, in a private network namespace.

verified: the summary says the copy was verified and names the image digest the server logs
and scripts/image-digest computes; --json says the same.
while-hashing: a client that comes while the server still computes its manifest waits for it
(saying so when it sees it unfinished) and restores verified.
expect-digest: a wrong --expect-digest is refused before TARGET is even created; the right
one restores.
no-extension: through a relay that answers the manifest's discovery with 137, as a server
without the extension does, the client restores and says it could not verify.
no-extension-media: the same with --verify-media: nothing is read back.
tampered-manifest: through a relay that changes a byte of the manifest's records, the client
ends with a clear message and writes nothing.
corrupt-block: a block damaged in TARGET just before its check is fetched again, and the
copy is verified.
twice-failed: the same, through a relay that damages the block's bytes fetched again: the
client ends with status 12 naming the block.
verify-media: with --verify-media TARGET is read back from the media at the end; the summary
and --json say so.
changed-after-check: a block changed in TARGET after its check is caught by the read-back of
--verify-media, fetched again, and the copy is verified on the media.
changed-after-check-twice: the same, through the relay that damages the block's bytes fetched
again: status 12 naming the block.
verify-media-device: the same to a loop block device (read back in its logical blocks, the
image's short last block included); skipped where no loop device can be had.
media-usage: --verify-media with --no-verify or --validate, and a bad block number for the
test hook, are usage errors.

usage: verified_sessions.py SERVER CLIENT SCENARIO
"""

import json
import os
import re
import socket
import struct
import sys
import threading
import hashlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import receiver_sessions  # noqa: E402
import session_harness  # noqa: E402
from session_harness import script_digest, PASSWORD, SESSION, TIMEOUT, check  # noqa: E402

MIB = 1 << 20
DISCOVERY_POSITION = 0xFFFFFFFFFFFF0000
DISCOVERY_COUNT = 0x6D66
PIECE_BASE = 0xFFFFFFFE00000000
STATUSES = {}



def serve(session):
    """The server, and the image digest it logs once its manifest is had."""
    server = session.start_server(1, options=["--state-dir", session.path("state")])
    found = re.search(r"Image digest: ([0-9a-f]{64})", server.wait_for_line(r"Image digest: "))
    check(found is not None, "no digest line:\n%s" % server.output())
    return server, found.group(1)


def finish_ok(client, image):
    status = client.finish()
    check(status == 0, client.describe())
    difference = image.same_as(client.target)
    check(difference is None, "%s\n%s" % (difference, client.describe()))


def verified(session):
    server, digest = serve(session)
    check(digest == script_digest(session.image.first), "the server's digest is not the script's")
    client = session.start_client("plain.img")
    finish_ok(client, session.image)
    check(client.summary().endswith("; verified, image digest %s" % digest),
          "the summary does not say verified:\n%s" % client.describe())
    listed = session.start_client("listed.img", extra=["--json"])
    finish_ok(listed, session.image)
    summary = json.loads(listed.stdout)
    check(summary["verification"] == "verified" and summary["image_digest"] == digest,
          "the JSON summary does not say verified: %s" % listed.stdout)


def while_hashing(session):
    server = session.start_server(1, options=["--state-dir", session.path("state")])
    client = session.start_client("early.img")
    found = re.search(r"Image digest: ([0-9a-f]{64})", server.wait_for_line(r"Image digest: "))
    check(found is not None, "no digest line:\n%s" % server.output())
    finish_ok(client, session.image)
    check(client.summary().endswith("; verified, image digest %s" % found.group(1)), client.describe())


def expect_digest(session):
    _, digest = serve(session)
    wrong = "0" * 64 if digest != "0" * 64 else "1" * 64
    refused = session.start_client("refused.img", extra=["--expect-digest", wrong])
    check(refused.finish() == STATUSES["ExitDigestRefused"], refused.describe())
    check("not the expected" in refused.stderr, refused.describe())
    check(not os.path.exists(refused.target), "TARGET was created for a refused session")
    accepted = session.start_client("accepted.img", extra=["--expect-digest", digest.upper()])
    finish_ok(accepted, session.image)
    check("verified, image digest %s" % digest in accepted.summary(), accepted.describe())


class Relay:
    """A TCP relay between one client and the server that plays a server without the
    extension (mode "plain"), damages the manifest's records (mode "tamper"), marks the first
    block as zeros (mode "mark-zeros"), or damages the bytes of block 1 sent over the
    connection (mode "damage-block"). It answers the look-ups with its own port, and writes the authentication digest again for its own
    address, which is what the server sees."""

    def __init__(self, server_port, resolver_port, mode):
        self.server_port = server_port
        self.mode = mode
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.resolver.bind(("127.0.0.1", resolver_port))
        self.resolver.settimeout(TIMEOUT)
        self.discovered = False
        self.tampered = False
        threading.Thread(target=self._resolve, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def _resolve(self):
        for _ in range(1000):
            try:
                _, sender = self.resolver.recvfrom(128)
            except OSError:
                return
            self.resolver.sendto(struct.pack("<II", 0, self.port), sender)

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", self.server_port), timeout=TIMEOUT)
        client.settimeout(TIMEOUT)
        threading.Thread(target=self._down, args=(upstream, client), daemon=True).start()
        self._up(client, upstream)

    @staticmethod
    def _read(sock, count):
        data = b""
        while len(data) < count:
            more = sock.recv(count - len(data))
            if not more:
                raise OSError("closed")
            data += more
        return data

    def _up(self, client, upstream):
        try:
            for _ in range(100000):
                length = self._read(client, 1)[0]
                message = bytes([length]) + self._read(client, length - 1)
                if message[1] == 1:
                    local = upstream.getsockname()
                    digest = hashlib.md5(PASSWORD.encode() + struct.pack(">H", local[1])
                                         + socket.inet_aton(local[0])).digest()
                    message = message[:2] + digest + message[18:]
                if message[1] == 7 and length == 12:
                    position, count = struct.unpack("<QH", message[2:12])
                    if position == DISCOVERY_POSITION and count == DISCOVERY_COUNT:
                        self.discovered = True
                        if self.mode == "plain":
                            client.sendall(bytes([2, 137]))
                            continue
                upstream.sendall(message)
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()

    def _down(self, upstream, client):
        try:
            for _ in range(1000000):
                head = self._read(upstream, 2)
                if head[0] & 0x80:
                    rest = self._read(upstream, 2)
                    length = (head[0] & 0x7F) * 256 + rest[0]
                    message = bytearray(head + rest + self._read(upstream, length - 4))
                    position = struct.unpack("<Q", message[4:12])[0]
                    if self.mode == "tamper" and PIECE_BASE <= position < DISCOVERY_POSITION and not self.tampered:
                        message[12 + 5] ^= 0x01  # a byte of the first block's digest
                        self.tampered = True
                    if self.mode == "mark-zeros" and position == PIECE_BASE:
                        message[12] |= 0x01  # the first block's record says zeros
                        self.tampered = True
                    if self.mode == "damage-block" and MIB <= position < 2 * MIB and length > 12:
                        message[12] ^= 0x01
                        self.tampered = True
                else:
                    message = head + self._read(upstream, head[0] - 2)
                client.sendall(bytes(message))
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()

    def close(self):
        self.listener.close()
        self.resolver.close()


def relayed(session, mode, extra=()):
    serve(session)
    server_port = session.look_up()
    relay = Relay(server_port, session.resolver_port + 1, mode)
    try:
        client = session_harness.Client(session.client_program, session.path("relayed.img"),
                                        session.resolver_port + 1, extra=extra)
        session.clients.append(client)
        return client, relay, client.finish()
    finally:
        relay.close()


def no_extension(session, extra=()):
    client, relay, status = relayed(session, "plain", extra)
    check(relay.discovered, "the client made no discovery")
    check(status == 0, client.describe())
    check(session.image.same_as(client.target) is None, "TARGET differs from the image")
    check("the copy could not be verified: the server has no image manifest" in client.stderr, client.describe())
    check(client.summary().endswith("; not verified: the server has no image manifest"), client.describe())
    check("back from the media" not in client.stderr, "read back without a manifest:\n%s" % client.describe())


def tampered_manifest(session):
    client, relay, status = relayed(session, "tamper")
    check(relay.tampered, "the relay saw no manifest records")
    check(status == STATUSES["ExitServerGone"], client.describe())
    check("does not match the image digest it announced" in client.stderr, client.describe())
    check(not os.path.exists(client.target), "TARGET was created from a damaged manifest")


def corrupt_block(session):
    _, digest = serve(session)
    client = session.start_client("mended.img", extra=["--test-corrupt-block", "1"])
    finish_ok(client, session.image)
    check(re.search(r"block 1 \(bytes 1048576 to 2097152\) failed its check; fetching it again", client.stderr),
          client.describe())
    check(client.summary().endswith("; verified, image digest %s" % digest), client.describe())


def twice_failed(session):
    client, relay, status = relayed(session, "damage-block", extra=["--test-corrupt-block", "1"])
    check(relay.tampered, "the relay saw no bytes of block 1 fetched again")
    check(status == STATUSES["ExitVerifyFailed"], client.describe())
    check("block 1 of the image (bytes 1048576 to 2097152) failed its check twice" in client.stderr,
          client.describe())


def verify_media(session):
    _, digest = serve(session)
    client = session.start_client("media.img", extra=["--verify-media"])
    finish_ok(client, session.image)
    check("back from the media" in client.stderr, client.describe())
    check(client.summary().endswith("; verified on the media, image digest %s" % digest), client.describe())
    listed = session.start_client("listed.img", extra=["--verify-media", "--json"])
    finish_ok(listed, session.image)
    summary = json.loads(listed.stdout)
    check(summary["verification"] == "verified" and summary["media_verified"] is True
          and summary["image_digest"] == digest, "the JSON summary does not say so: %s" % listed.stdout)


def changed_after_check(session):
    _, digest = serve(session)
    client = session.start_client("changed.img", extra=["--verify-media", "--test-corrupt-after-check", "1"])
    finish_ok(client, session.image)
    check("block 1 (bytes 1048576 to 2097152) differs on the media; fetching it again" in client.stderr,
          client.describe())
    check(client.summary().endswith("; verified on the media, image digest %s" % digest), client.describe())


def changed_after_check_twice(session):
    client, relay, status = relayed(session, "damage-block",
                                    extra=["--verify-media", "--test-corrupt-after-check", "1"])
    check(relay.tampered, "the relay saw no bytes of block 1 fetched again")
    check(status == STATUSES["ExitVerifyFailed"], client.describe())
    check("block 1 of the image (bytes 1048576 to 2097152) failed its check on the media twice" in client.stderr,
          client.describe())
    check("verified" not in client.summary(), "a copy that failed on the media is called verified:\n%s"
          % client.describe())


def verify_media_device(session):
    receiver_sessions.require_loop_devices()
    _, digest = serve(session)
    device = receiver_sessions.LoopDevice(session.path("media.disk"))
    try:
        client = session_harness.Client(session.client_program, device.path, session.resolver_port,
                                        extra=["--verify-media", "--test-corrupt-after-check", "3"])
        session.clients.append(client)
        check(client.finish() == 0, client.describe())
        check("block 3 (bytes 3145728 to 3145739) differs on the media; fetching it again" in client.stderr,
              client.describe())
        check(client.summary().endswith("; verified on the media, image digest %s" % digest), client.describe())
        with open(device.path, "rb") as restored:
            check(restored.read(len(session.image)) == session.image.data, "the device does not hold the image")
    finally:
        device.close()


def media_usage(session):
    cases = [
        (["--verify-media", "--no-verify"], "cannot go with --no-verify"),
        (["--validate", "--verify-media"], "cannot go with --validate"),
        (["--test-corrupt-after-check", "one"], "is not a block number"),
    ]
    for options, said in cases:
        client = session.start_client("usage.img", extra=options)
        check(client.finish() == STATUSES["ExitUsage"] and said in client.stderr,
              "%s: %s" % (" ".join(options), client.describe()))
        check(not os.path.exists(client.target), "%s: TARGET was created" % " ".join(options))


SCENARIOS = {
    "verified": (verified, [2 * MIB + 300, MIB + 77]),
    "while-hashing": (while_hashing, [48 * MIB, 16 * MIB + 3]),
    "expect-digest": (expect_digest, [MIB + 5]),
    "no-extension": (no_extension, [MIB + 999]),
    "no-extension-media": (lambda session: no_extension(session, ["--verify-media"]), [MIB + 999]),
    "tampered-manifest": (tampered_manifest, [3 * MIB]),
    "corrupt-block": (corrupt_block, [3 * MIB + 11]),
    "twice-failed": (twice_failed, [3 * MIB + 11]),
    "verify-media": (verify_media, [5 * MIB + 1234, MIB + 77]),
    "changed-after-check": (changed_after_check, [3 * MIB + 11]),
    "changed-after-check-twice": (changed_after_check_twice, [3 * MIB + 11]),
    "verify-media-device": (verify_media_device, [3 * MIB + 11]),
    "media-usage": (media_usage, [MIB]),
}

if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUSES))
