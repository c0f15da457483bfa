// The hand-over from the receive thread to the writer thread: a ring of preallocated datagram
// buffers, each entry naming the pieces of its datagram that were new to the image. The
// receive thread fills free entries in place (recvmmsg writes straight into them) and
// publishes a batch at a time; the writer stores published entries and retires them, which
// frees them for the next batches. Nothing is allocated after create.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brantis {

// Bytes [offset, offset + length) of the entry's buffer belong at image position `position`.
struct WritePiece {
  uint64_t position;
  uint32_t offset;
  uint32_t length;
};

// A datagram overlapping bytes already held yields one piece per hole it fills; more holes
// than this in one datagram (only a hostile sender makes them) stay missing and are asked for
// again later.
constexpr uint32_t MaxPiecesPerDatagram = 4;

struct RingEntry {
  uint8_t* buffer;
  uint32_t pieceCount;
  WritePiece pieces[MaxPiecesPerDatagram];
};

// One producer (the receive thread) and one consumer (the writer thread).
class WriteRing {
 public:
  WriteRing() = default;
  ~WriteRing();
  WriteRing(const WriteRing&) = delete;
  WriteRing& operator=(const WriteRing&) = delete;

  // entryCount is rounded up to a power of two; false when memory runs out.
  bool create(uint32_t entryCount, uint32_t bufferSize);

  uint32_t capacity() const { return mask_ + 1; }
  uint32_t bufferSize() const { return bufferSize_; }
  // Published entries not yet retired.
  uint32_t depth() const;

  // Producer side. Entries from the head on are the producer's until published; swapping
  // buffers among them is allowed (every entry always owns exactly one buffer).
  uint32_t freeEntries() const;
  RingEntry& producerEntry(uint32_t offset) {
    return entries_[(head_.load(std::memory_order_relaxed) + offset) & mask_];
  }
  void publish(uint32_t count);
  // Waits until an entry is free or the time has passed; the free count.
  uint32_t waitForSpace(uint32_t timeoutMs);

  // Consumer side. Waits until an entry is published, `giveUp` holds or the time has passed;
  // the published count. wakeConsumer ends the wait of a consumer whose `giveUp` was just set.
  uint32_t waitForWork(uint32_t timeoutMs, const std::atomic<bool>& giveUp);
  void wakeConsumer();
  RingEntry& consumerEntry(uint32_t offset) {
    return entries_[(tail_.load(std::memory_order_relaxed) + offset) & mask_];
  }
  void retire(uint32_t count);

 private:
  RingEntry* entries_ = nullptr;
  uint8_t* storage_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t bufferSize_ = 0;
  // head_ is written by the producer, tail_ by the consumer, each under lock_ so that a
  // waiter cannot miss the change; the other side reads them without the lock.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  // Taken once per published batch and once per retired group, never per datagram, and by a
  // consumer's stop to wake it.
  std::mutex lock_;
  std::condition_variable changed_;
};

}  // namespace brantis
