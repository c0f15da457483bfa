/*
 * Lets each answer from the caller's probe choose the next position to ask about, and stores a
 * size only once the end is settled.
 */
#include "client/image_size_search.h"

namespace brantis {

bool findImageSize(PositionProbe probe, void* context, uint64_t* size) {
  ProbeAnswer answer = probe(context, 0);
  if (answer == ProbeAnswer::Failed) {
    return false;
  }
  if (answer == ProbeAnswer::PastEnd) {
    *size = 0;
    return true;
  }
  // present: a position known to exist; absent: one known past the end (once found).
  uint64_t present = 0;
  uint64_t absent = 0;
  bool bounded = false;
  for (uint64_t candidate = 1;;) {
    answer = probe(context, candidate);
    if (answer == ProbeAnswer::Failed) {
      return false;
    }
    if (answer == ProbeAnswer::PastEnd) {
      absent = candidate;
      bounded = true;
      break;
    }
    present = candidate;
    if (candidate == UINT64_MAX) {
      break;
    }
    // Going straight to the last position from the upper half of the range keeps the doubling from
    // wrapping round.
    candidate = candidate > UINT64_MAX / 2 ? UINT64_MAX : candidate * 2;
  }
  if (!bounded) {
    *size = UINT64_MAX;
    return true;
  }
  // Position present exists and absent does not. For size 5, the pair 4 and 8 becomes 4 and 6,
  // then 4 and 5.
  while (absent - present > 1) {
    const uint64_t middle = present + (absent - present) / 2;
    answer = probe(context, middle);
    if (answer == ProbeAnswer::Failed) {
      return false;
    }
    if (answer == ProbeAnswer::Present) {
      present = middle;
    } else {
      absent = middle;
    }
  }
  *size = absent;
  return true;
}

}  // namespace brantis
