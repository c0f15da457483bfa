// The array record used throughout the core: items, capacity, count and grow step.
// Appending at full capacity grows by whole steps; a failed reallocation leaves the array
// as it was and fails the append. New elements are zero-filled; removal shifts later ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/memory.h"

namespace brantis {

template <typename T>
class GrowArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memmove and zero-filled");

 public:
  explicit GrowArray(uint32_t growStep) : growStep_(growStep == 0 ? 1 : growStep) {}
  ~GrowArray() { clear(); }
  GrowArray(const GrowArray&) = delete;
  GrowArray& operator=(const GrowArray&) = delete;

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t growStep() const { return growStep_; }
  T* items() { return items_; }
  const T* items() const { return items_; }
  T& operator[](uint32_t index) { return items_[index]; }
  const T& operator[](uint32_t index) const { return items_[index]; }

  // Appends a zero-filled element and returns it, or null when memory runs out.
  T* appendZeroed() {
    if (count_ == capacity_ && !grow()) {
      return nullptr;
    }
    T* slot = items_ + count_;
    std::memset(static_cast<void*>(slot), 0, sizeof(T));
    ++count_;
    return slot;
  }

  bool append(const T& value) {
    T* slot = appendZeroed();
    if (slot == nullptr) {
      return false;
    }
    std::memcpy(static_cast<void*>(slot), &value, sizeof(T));
    return true;
  }

  // Inserts a zero-filled element before index (index == count appends); null on failure.
  T* insertZeroed(uint32_t index) {
    if (index > count_ || (count_ == capacity_ && !grow())) {
      return nullptr;
    }
    std::memmove(static_cast<void*>(items_ + index + 1), items_ + index, (count_ - index) * sizeof(T));
    std::memset(static_cast<void*>(items_ + index), 0, sizeof(T));
    ++count_;
    return items_ + index;
  }

  void removeAt(uint32_t index) {
    if (index >= count_) {
      return;
    }
    std::memmove(static_cast<void*>(items_ + index), items_ + index + 1, (count_ - index - 1) * sizeof(T));
    --count_;
  }

  // Removes the first `count` elements (all of them when there are fewer), keeping the storage.
  void removeFirst(uint32_t count) {
    const uint32_t removed = count < count_ ? count : count_;
    std::memmove(static_cast<void*>(items_), items_ + removed, (count_ - removed) * sizeof(T));
    count_ -= removed;
  }

  // Releases the storage: count and capacity become 0.
  void clear() {
    release(items_);
    items_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

 private:
  bool grow() {
    // The next whole step above the count; refuse what would not fit 32 bits or size_t.
    const uint64_t wanted = static_cast<uint64_t>(capacity_) + growStep_;
    if (wanted > UINT32_MAX || wanted > SIZE_MAX / sizeof(T)) {
      return false;
    }
    void* grown = reallocate(items_, static_cast<size_t>(wanted) * sizeof(T));
    if (grown == nullptr) {
      return false;
    }
    items_ = static_cast<T*>(grown);
    capacity_ = static_cast<uint32_t>(wanted);
    return true;
  }

  T* items_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t growStep_;
};

}  // namespace brantis
