/*
 * Turns per-block marks into byte ranges and claims those ranges in a HeldRanges. Both the
 * counting and the claiming walk the marks through nextMarkedRun, one run at a time.
 */
#include "client/block_runs.h"

#include "protocol/manifest_messages.h"

namespace brantis {

bool nextMarkedRun(const uint8_t* marks, uint64_t imageSize, uint64_t from, ByteRange* run) {
  const uint64_t blocks = manifestBlocksOf(imageSize);
  uint64_t first = from;
  while (first < blocks && marks[first] == 0) {
    ++first;
  }
  if (first >= blocks) {
    return false;
  }
  uint64_t last = first;
  while (last < blocks && marks[last] != 0) {
    ++last;
  }
  // Only a run that reaches a short last block is cut to the image size.
  const uint64_t end = last * ManifestWireBlockSize;
  *run = ByteRange{first * ManifestWireBlockSize, end < imageSize ? end : imageSize};
  return true;
}

uint64_t markedBytes(const uint8_t* marks, uint64_t imageSize) {
  uint64_t bytes = 0;
  ByteRange run;
  // The block at run.end is unmarked or past the image, so the search resumes one further. After a
  // short last block, the division gives that block itself, and the added one steps past it.
  for (uint64_t block = 0; nextMarkedRun(marks, imageSize, block, &run);
       block = run.end / ManifestWireBlockSize + 1) {
    bytes += run.end - run.start;
  }
  return bytes;
}

bool claimMarkedBlocks(HeldRanges& held, const uint8_t* marks, uint64_t* claimedBytes) {
  *claimedBytes = 0;
  ByteRange run;
  for (uint64_t block = 0; nextMarkedRun(marks, held.imageSize(), block, &run);
       block = run.end / ManifestWireBlockSize + 1) {
    // Taking the difference leaves out bytes that were held before.
    const uint64_t before = held.heldBytes();
    ByteRange piece;
    // One range fits: a held stretch inside the run would only split it further, and the run
    // is claimed piece by piece until all of it is held.
    uint64_t at = run.start;
    while (at < run.end) {
      if (held.claim(at, run.end - at, &piece, 1) == 0) {
        // A claim of nothing has two causes: the rest of the run is held already, or, if a gap
        // remains in it, memory ran out.
        if (held.nextMissing(at, &piece) && piece.start < run.end) {
          return false;
        }
        break;
      }
      at = piece.end;
    }
    *claimedBytes += held.heldBytes() - before;
  }
  return true;
}

}  // namespace brantis
