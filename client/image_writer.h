// The writer thread: takes the receive thread's published datagrams from the ring and stores
// their new pieces in TARGET (written for Restore, compared for Validate), joining pieces
// that follow each other into one call, so the receive thread never waits for the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "client/image_target.h"
#include "client/write_ring.h"

namespace brantis {

class ImageWriter {
 public:
  // Entries stored before they are retired together (one lock per group).
  static constexpr uint32_t GroupEntries = 32;

  ImageWriter() = default;
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // delayMicroseconds > 0 slows the writer down by that much per datagram (a test setting:
  // it makes a receiver that falls behind). False when the thread could not be started.
  bool start(WriteRing& ring, ImageTarget& target, uint32_t delayMicroseconds);
  // Stores every entry published so far, then ends the thread and joins it.
  void stop();

  // The first failed store's error, 0 while none failed. After a failure entries are still
  // taken from the ring (and dropped), so the receive thread is never stuck.
  int error() const { return error_.load(std::memory_order_acquire); }

 private:
  void run();
  // Stores the first `count` entries at the ring's tail.
  void storeGroup(uint32_t count);
  void flush(uint64_t position, const iovec* pieces, uint32_t count);

  WriteRing* ring_ = nullptr;
  ImageTarget* target_ = nullptr;
  uint32_t delayMicroseconds_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> error_{0};
};

}  // namespace brantis
