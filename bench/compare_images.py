"""The images bench/compare sends: random data split over a first file and a continuation file
with one whole copy for the clients to validate against, and, for the memory section, one large
file made quickly from a repeated random block with every MiB marked by its own offset.
"""

import math
import os
import struct
from dataclasses import dataclass

MIB = 1 << 20
GIB = 1 << 30
# Image bytes in one 1472-byte datagram (its 8-byte position header not counted).
DATA_BYTES = 1464
WRITE_CHUNK = 16 * MIB
MARKED_BLOCK = 64 * MIB


@dataclass(frozen=True)
class Image:
    first: str  # the name the server is given
    files: tuple  # every file of the set, the first one first
    copy: str  # the whole image in one file: what the clients validate against
    size: int  # bytes

    def datagrams(self):
        """Data datagrams of one pass: a datagram never crosses from one file into the next."""
        return sum(math.ceil(os.path.getsize(name) / DATA_BYTES) for name in self.files)

    def remove(self):
        for name in set(self.files + (self.copy,)):
            if os.path.exists(name):
                os.unlink(name)


def split_image(folder, name, size):
    """`size` random bytes as NAME.zev and NAME.1 (half each) and the copy NAME.img."""
    first = os.path.join(folder, name + ".zev")
    second = os.path.join(folder, name + ".1")
    copy = os.path.join(folder, name + ".img")
    split = size // 2
    with open(first, "wb") as part0, open(second, "wb") as part1, open(copy, "wb") as whole:
        written = 0
        while written < size:
            block = os.urandom(min(WRITE_CHUNK, size - written))
            cut = max(0, min(len(block), split - written))
            part0.write(block[:cut])
            part1.write(block[cut:])
            whole.write(block)
            written += len(block)
    return Image(first, (first, second), copy, size)


def marked_image(folder, name, size):
    """`size` bytes (a multiple of a MiB) in one file NAME.zev: a 64 MiB random block over and
    over, the first 8 bytes of every MiB replaced by that MiB's offset (little-endian), so that
    data put at a wrong place still differs from the image. The copy is a second name of the
    same file (a hard link): the server and the validating client only read it, and there is
    one file in the set, so nothing needs joining."""
    if size % MIB:
        raise ValueError("a marked image is a whole number of MiB")
    first = os.path.join(folder, name + ".zev")
    copy = os.path.join(folder, name + ".img")
    block = os.urandom(MARKED_BLOCK)
    with open(first, "wb") as out:
        written = 0
        while written < size:
            piece = bytearray(block[:min(MARKED_BLOCK, size - written)])
            for offset in range(0, len(piece), MIB):
                struct.pack_into("<Q", piece, offset, written + offset)
            out.write(piece)
            written += len(piece)
    os.link(first, copy)
    return Image(first, (first,), copy, size)
