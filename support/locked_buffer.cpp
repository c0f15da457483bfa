#include "support/locked_buffer.h"

#include <cstring>

#include "platform/memory.h"

namespace brantis {

// A step of 0 could never reach the wanted capacity; it counts as 1.
LockedBuffer::LockedBuffer(uint32_t growthStep) : growthStep_(growthStep == 0 ? 1 : growthStep) {}

LockedBuffer::~LockedBuffer() {
  release(storage_);
  storage_ = nullptr;
  capacity_ = 0;
  offset_ = 0;
  length_ = 0;
}

void LockedBuffer::compact() {
  if (offset_ == 0) {
    return;
  }
  if (length_ != 0) {
    std::memmove(storage_, storage_ + offset_, length_);
  }
  offset_ = 0;
}

int LockedBuffer::append(const void* bytes, uint32_t count) {
  // Guards storage, capacity, offset and length against the draining thread.
  CriticalSectionHold hold(criticalSection);
  // Computed in 64 bits: an end that would pass 32 bits also passes the capacity test below
  // and is refused there, instead of wrapping round. The capacity is copied in: the lambda runs
  // under this hold, but the lock analysis does not look into it from here.
  const uint64_t capacity = capacity_;
  auto stepsFor = [this, capacity](uint64_t needed) {
    const uint64_t steps = (needed - capacity + growthStep_ - 1) / growthStep_;
    return capacity + steps * growthStep_;
  };
  uint64_t needed = static_cast<uint64_t>(offset_) + length_ + count;
  // Moving the contents down costs no more than the bytes removed since the last move when
  // those are at least as many as the contents; otherwise the storage grows instead. The move
  // is also made when growing would pass 32 bits, since the room in front may be enough.
  if (needed > capacity_ && offset_ != 0 && (offset_ >= length_ || stepsFor(needed) > UINT32_MAX)) {
    compact();
    needed = static_cast<uint64_t>(length_) + count;
  }
  if (needed > capacity_) {
    const uint64_t grown = stepsFor(needed);
    if (grown > UINT32_MAX) {
      return 0;
    }
    void* block = reallocate(storage_, static_cast<size_t>(grown));
    if (block == nullptr) {
      return 0;
    }
    storage_ = static_cast<uint8_t*>(block);
    capacity_ = static_cast<uint32_t>(grown);
  }
  uint8_t* end = storage_ + offset_ + length_;
  if (count != 0) {
    if (bytes != nullptr) {
      std::memcpy(end, bytes, count);
    } else {
      std::memset(end, 0, count);
    }
  }
  length_ += count;
  return 1;
}

uint32_t LockedBuffer::consumeFront(uint32_t count) {
  const uint32_t taken = count < length_ ? count : length_;
  length_ -= taken;
  offset_ += taken;
  // An empty buffer starts again at the front for free; otherwise the contents are moved down
  // only once the removed bytes outnumber them, so every byte is moved at most as often as
  // bytes were removed, and draining in small pieces stays linear.
  if (length_ == 0) {
    offset_ = 0;
  } else if (offset_ >= length_ && offset_ >= growthStep_) {
    compact();
  }
  return taken;
}

}  // namespace brantis
