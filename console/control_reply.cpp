/*
 * Gathers reply bytes in one growing block, where a failed growth refuses further appends until
 * clear, so no reply continues after a gap.
 */
#include "console/control_reply.h"

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace brantis {

namespace {

constexpr size_t FirstCapacity = 512;

}  // namespace

ControlReply::~ControlReply() { release(bytes_); }

bool ControlReply::append(const char* text, size_t length) {
  if (incomplete_) {
    return false;
  }
  if (length > capacity_ - length_) {
    size_t capacity = capacity_ == 0 ? FirstCapacity : capacity_;
    // With 500 bytes held in 512, appending 600 doubles the capacity to 1024, then to 2048, as 524
    // free bytes are still too few.
    while (capacity - length_ < length) {
      if (capacity > SIZE_MAX / 2) {
        incomplete_ = true;
        return false;
      }
      capacity *= 2;
    }
    auto* grown = static_cast<char*>(reallocate(bytes_, capacity));
    if (grown == nullptr) {
      incomplete_ = true;
      return false;
    }
    bytes_ = grown;
    capacity_ = capacity;
  }
  // An empty first append leaves bytes_ null, which memcpy must not be given.
  if (length > 0) {
    std::memcpy(bytes_ + length_, text, length);
  }
  length_ += length;
  return true;
}

void ControlReply::clear() {
  release(bytes_);
  bytes_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  failed_ = false;
  incomplete_ = false;
}

}  // namespace brantis
