// Runs of the image's manifest blocks that share a mark (zeros, already held), as byte ranges:
// the runs a sparse or delta restore claims as held before Ready, and the runs it makes zero
// in TARGET, each with one call however many blocks it spans.
#pragma once

#include <cstdint>

#include "client/held_ranges.h"

namespace brantis {

// The first run of blocks from `from` on whose marks are not 0, as the bytes they cover in an
// image of imageSize bytes (the last block may be shorter). False when no block from `from`
// on is marked.
bool nextMarkedRun(const uint8_t* marks, uint64_t imageSize, uint64_t from, ByteRange* run);

// The bytes the marked blocks cover.
uint64_t markedBytes(const uint8_t* marks, uint64_t imageSize);

// Claims every marked block as held. The bytes newly held; false when memory for the ranges
// ran out (what was claimed by then stays held).
bool claimMarkedBlocks(HeldRanges& held, const uint8_t* marks, uint64_t* claimedBytes);

}  // namespace brantis
