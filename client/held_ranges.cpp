/*
 * Keeps the held bytes as ranges sorted by position that neither overlap nor touch, and works out
 * which bytes are new or still missing. Claims and searches both start from one binary search that
 * relies on this order, so a claim merges its neighbours at once. The byte count moves only after
 * the ranges have changed.
 */
#include "client/held_ranges.h"

namespace brantis {

void HeldRanges::reset(uint64_t imageSize) {
  ranges_.clear();
  imageSize_ = imageSize;
  heldBytes_ = 0;
}

// Ends ascend along with starts, so halving works. A range ending exactly at `position` counts,
// which lets claim merge with a neighbour it only touches.
uint32_t HeldRanges::firstEndingAtOrAfter(uint64_t position) const {
  uint32_t low = 0;
  uint32_t high = ranges_.count();
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (ranges_[middle].end < position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

uint32_t HeldRanges::claim(uint64_t start, uint64_t length, ByteRange* pieces, uint32_t capacity) {
  if (capacity == 0 || start >= imageSize_ || length == 0) {
    return 0;
  }
  const uint64_t room = imageSize_ - start;
  uint64_t end = start + (length < room ? length : room);
  const uint32_t count = ranges_.count();
  const uint32_t first = firstEndingAtOrAfter(start);

  // The holes inside [start, end), at most `capacity` of them; past that the claim stops.
  uint32_t found = 0;
  uint64_t claimed = 0;
  uint64_t cursor = start;
  uint32_t index = first;
  while (cursor < end) {
    if (index < count && ranges_[index].start <= cursor) {
      if (ranges_[index].end > cursor) {
        cursor = ranges_[index].end;
      }
      ++index;
      continue;
    }
    // With [10, 20) and [30, 40) held, claiming [5, 45) at capacity 2 yields [5, 10) and [20, 30)
    // and stops at 40: the merge covers [5, 40), and [40, 45) stays missing.
    if (found == capacity) {
      end = cursor;
      break;
    }
    uint64_t holeEnd = index < count && ranges_[index].start < end ? ranges_[index].start : end;
    pieces[found++] = ByteRange{cursor, holeEnd};
    claimed += holeEnd - cursor;
    cursor = holeEnd;
  }
  if (found == 0) {
    return 0;
  }

  // Merge [start, end) with every range it overlaps or touches: those from `first` up to
  // the first that starts after `end`.
  uint32_t last = first;
  while (last < count && ranges_[last].start <= end) {
    ++last;
  }
  if (last == first) {
    ByteRange* inserted = ranges_.insertZeroed(first);
    if (inserted == nullptr) {
      return 0;
    }
    *inserted = ByteRange{start, end};
  } else {
    ByteRange& merged = ranges_[first];
    // Read before merged.end changes, since ranges_[last - 1] may be `merged` itself.
    const uint64_t mergedEnd = ranges_[last - 1].end > end ? ranges_[last - 1].end : end;
    if (start < merged.start) {
      merged.start = start;
    }
    merged.end = mergedEnd;
    for (uint32_t drop = last - 1; drop > first; --drop) {
      ranges_.removeAt(drop);
    }
  }
  heldBytes_ += claimed;
  return found;
}

bool HeldRanges::nextMissing(uint64_t from, ByteRange* hole) const {
  if (from >= imageSize_) {
    return false;
  }
  const uint32_t count = ranges_.count();
  uint32_t index = firstEndingAtOrAfter(from);
  // A range ending at `from` covers nothing from there on; the next one starts later, as touching
  // ranges are merged.
  if (index < count && ranges_[index].end == from) {
    ++index;
  }
  uint64_t cursor = from;
  if (index < count && ranges_[index].start <= from) {
    cursor = ranges_[index].end;
    ++index;
  }
  if (cursor >= imageSize_) {
    return false;
  }
  const uint64_t end = index < count && ranges_[index].start < imageSize_ ? ranges_[index].start : imageSize_;
  *hole = ByteRange{cursor, end};
  return true;
}

// With image size 100, [10, 14) and [50, 90) held and a gap of 8, [0, 10) grows to [0, 50) and
// stops there, before 40 held bytes.
bool HeldRanges::nextMissingSpan(uint64_t from, uint64_t gap, ByteRange* span) const {
  if (!nextMissing(from, span)) {
    return false;
  }
  ByteRange next;
  // Each step moves past one held range, so the walk ends within rangeCount() steps.
  while (span->end < imageSize_ && nextMissing(span->end, &next) && next.start - span->end < gap) {
    span->end = next.end;
  }
  return true;
}

}  // namespace brantis
