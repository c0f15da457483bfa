/*
 * Keeps the ring as two counters that only grow, head_ for published and tail_ for retired
 * entries; their difference is the fill level and mask_ turns a counter into an index. publish and
 * retire move their counter under the lock and then notify, while the waits test their condition
 * under the same lock. create must have succeeded before entries are used, since it sets up the
 * buffers and the mask.
 */
#include "client/write_ring.h"

#include <chrono>

#include "platform/memory.h"

namespace brantis {

WriteRing::~WriteRing() {
  release(entries_);
  release(storage_);
}

bool WriteRing::create(uint32_t entryCount, uint32_t bufferSize) {
  // A ring is created once only. The upper limit also keeps the doubling of `count` below from
  // overflowing.
  if (entries_ != nullptr || entryCount == 0 || entryCount > (1u << 24) || bufferSize == 0) {
    return false;
  }
  uint32_t count = 1;
  while (count < entryCount) {
    count <<= 1;
  }
  const uint64_t storageBytes = static_cast<uint64_t>(count) * bufferSize;
  if (storageBytes > SIZE_MAX) {
    return false;
  }
  entries_ = static_cast<RingEntry*>(allocate(sizeof(RingEntry) * count));
  storage_ = static_cast<uint8_t*>(allocate(static_cast<size_t>(storageBytes)));
  if (entries_ == nullptr || storage_ == nullptr) {
    release(entries_);
    release(storage_);
    // Back to null, so that the destructor does not release them again and a later create may try
    // anew.
    entries_ = nullptr;
    storage_ = nullptr;
    return false;
  }
  for (uint32_t index = 0; index < count; ++index) {
    entries_[index] = RingEntry{storage_ + static_cast<uint64_t>(index) * bufferSize, 0, {}};
  }
  mask_ = count - 1;
  bufferSize_ = bufferSize;
  return true;
}

uint32_t WriteRing::depth() const {
  // Head 1030 and tail 1000 give 30 entries; in a ring of 1024 they lie at indices 1000 to 1023
  // and 0 to 5.
  return static_cast<uint32_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
}

uint32_t WriteRing::freeEntries() const { return capacity() - depth(); }

void WriteRing::publish(uint32_t count) {
  if (count == 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The release order pairs with the acquire in depth: who sees the new head also sees the
    // filled entries.
    head_.fetch_add(count, std::memory_order_release);
  }
  changed_.notify_all();
}

uint32_t WriteRing::waitForSpace(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return freeEntries() != 0; });
  return freeEntries();
}

uint32_t WriteRing::waitForWork(uint32_t timeoutMs, const std::atomic<bool>& giveUp) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                    [&] { return depth() != 0 || giveUp.load(std::memory_order_acquire); });
  return depth();
}

void WriteRing::wakeConsumer() {
  {
    // Taken and left only: a consumer that looked at its `giveUp` before it was set is in
    // its wait by now, so the notice below reaches it.
    std::lock_guard<std::mutex> hold(lock_);
  }
  changed_.notify_all();
}

void WriteRing::retire(uint32_t count) {
  if (count == 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    tail_.fetch_add(count, std::memory_order_release);
  }
  changed_.notify_all();
}

}  // namespace brantis
