#include "support/locked_buffer.h"

#include <cstring>

#include "support/memory.h"

namespace brantis {

// A step of 0 could never reach the wanted capacity; it counts as 1.
LockedBuffer::LockedBuffer(uint32_t growthStep) : growthStep_(growthStep == 0 ? 1 : growthStep) {}

LockedBuffer::~LockedBuffer() {
  release(storage_);
  storage_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

int LockedBuffer::append(const void* bytes, uint32_t count) {
  // Guards storage, capacity and length against the draining thread.
  CriticalSectionHold hold(criticalSection);
  // Computed in 64 bits: a length that would pass 32 bits also passes the capacity test
  // below and is refused there, instead of wrapping round.
  const uint64_t needed = static_cast<uint64_t>(length_) + count;
  if (needed > capacity_) {
    const uint64_t steps = (needed - capacity_ + growthStep_ - 1) / growthStep_;
    const uint64_t grown = capacity_ + steps * growthStep_;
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
  if (count != 0) {
    if (bytes != nullptr) {
      std::memcpy(storage_ + length_, bytes, count);
    } else {
      std::memset(storage_ + length_, 0, count);
    }
  }
  length_ = static_cast<uint32_t>(needed);
  return 1;
}

uint32_t LockedBuffer::consumeFront(uint32_t count) {
  // Guards storage and length against the appending thread.
  CriticalSectionHold hold(criticalSection);
  const uint32_t taken = count < length_ ? count : length_;
  if (taken != 0) {
    std::memmove(storage_, storage_ + taken, length_ - taken);
    length_ -= taken;
  }
  return taken;
}

}  // namespace brantis
