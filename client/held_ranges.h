// The bytes of the image a receiver already holds, as a sorted set of disjoint byte ranges.
// Incoming data claims ranges (learning which parts were new), and the holes left tell what
// to ask for: instructions, recast requests and the final fetch over the control connection.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/grow_array.h"

namespace brantis {

// Bytes [start, end) of the image.
struct ByteRange {
  uint64_t start;
  uint64_t end;
};

// Not safe for concurrent use; SharedHeldRanges pairs it with its lock.
class HeldRanges {
 public:
  static constexpr uint32_t GrowStep = 64;

  explicit HeldRanges(uint64_t imageSize = 0) : imageSize_(imageSize) {}

  // Forgets everything held and takes a new image size.
  void reset(uint64_t imageSize);

  uint64_t imageSize() const { return imageSize_; }
  uint64_t heldBytes() const { return heldBytes_; }
  uint64_t missingBytes() const { return imageSize_ - heldBytes_; }
  bool complete() const { return heldBytes_ == imageSize_; }
  // Number of disjoint ranges held.
  uint32_t rangeCount() const { return ranges_.count(); }

  // Marks the bytes [start, start + length), clipped to the image, as held, and writes the
  // parts that were not held before into `pieces`, ascending. When more than `capacity`
  // new parts would result, only the first `capacity` are claimed and the rest stay missing.
  // Returns the number of pieces written; 0 also when memory for a new range ran out (then
  // nothing was claimed).
  uint32_t claim(uint64_t start, uint64_t length, ByteRange* pieces, uint32_t capacity);

  // The first hole that ends after `from`, cut to start no earlier than `from`. False when
  // every byte from `from` to the image end is held.
  bool nextMissing(uint64_t from, ByteRange* hole) const;

  bool firstMissing(ByteRange* hole) const { return nextMissing(0, hole); }

  // As nextMissing, but the hole is stretched over every held gap shorter than `gap` that
  // separates it from the next hole: one range that covers those holes and the held bytes
  // between them. A gap of 0 gives nextMissing's hole.
  bool nextMissingSpan(uint64_t from, uint64_t gap, ByteRange* span) const;

 private:
  // Index of the first range whose end is at or after `position`.
  uint32_t firstEndingAtOrAfter(uint64_t position) const;

  GrowArray<ByteRange> ranges_{GrowStep};
  uint64_t imageSize_;
  uint64_t heldBytes_ = 0;
};

// The receive thread claims under `lock` once per batch of datagrams; the control thread takes
// it to answer instructions, to list recasts and holes, and to read the progress.
struct SharedHeldRanges {
  std::mutex lock;
  HeldRanges ranges;
};

}  // namespace brantis
