// A growable byte buffer with its own lock: one thread appends at the back while another
// takes bytes from the front. Every client slot has two, its inbox and its outbox. Taking from
// the front only moves a read offset; the bytes are moved down only when that is cheap.
#pragma once

#include <cstdint>

#include "support/critical_section_base.h"

namespace brantis {

class LockedBuffer : public CriticalSectionBase {
 public:
  explicit LockedBuffer(uint32_t growthStep);
  ~LockedBuffer() override;

  // Appends count bytes, copied, or zeros when bytes is null. Returns 1, or 0 when memory ran
  // out or the length would pass 32 bits; the buffer is then unchanged. Takes the lock.
  int append(const void* bytes, uint32_t count) EXCLUDES(criticalSection);

  // Removes up to count bytes from the front; returns how many were removed. The caller holds
  // criticalSection: a drain looks at the contents, copies or sends them and removes what it
  // took within one hold.
  uint32_t consumeFront(uint32_t count) REQUIRES(criticalSection);

  // The contents, from their first byte, for a caller that holds criticalSection.
  uint8_t* storage() REQUIRES(criticalSection) { return storage_ + offset_; }
  uint32_t length() const REQUIRES(criticalSection) { return length_; }
  // The bytes allocated, removed ones still before the contents included.
  uint32_t capacity() const REQUIRES(criticalSection) { return capacity_; }
  uint32_t growthStep() const { return growthStep_; }

 private:
  // Moves the contents to the start of the storage.
  void compact() REQUIRES(criticalSection);

  // The lock guards all four against the other end: the appender and the drain.
  uint8_t* storage_ GUARDED_BY(criticalSection) = nullptr;
  uint32_t capacity_ GUARDED_BY(criticalSection) = 0;
  uint32_t offset_ GUARDED_BY(criticalSection) = 0;  // bytes removed from the front and not yet moved over
  uint32_t length_ GUARDED_BY(criticalSection) = 0;
  uint32_t growthStep_;
};

}  // namespace brantis
