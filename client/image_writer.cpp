/*
 * Drains the ring on its own thread, joins adjacent pieces into runs and passes them to the
 * target. The runs point straight into the ring's buffers, so a group of entries is retired only
 * after its last run has been flushed. The first store error is kept for other threads to read,
 * and from then on entries are drained without being stored.
 */
#include "client/image_writer.h"

#include <chrono>
#include <system_error>

namespace brantis {

namespace {

// The longest an idle writer waits in one go; its stop wakes it at once.
constexpr uint32_t IdleWaitMs = 20;

}  // namespace

// Destroying a thread that is still joinable would end the process, so it is joined here if nobody
// did so before.
ImageWriter::~ImageWriter() { stop(); }

bool ImageWriter::start(WriteRing& ring, ImageTarget& target, uint32_t delayMicroseconds) {
  if (thread_.joinable()) {
    return false;
  }
  ring_ = &ring;
  target_ = &target;
  delayMicroseconds_ = delayMicroseconds;
  stopping_.store(false);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ImageWriter::stop() {
  if (!thread_.joinable()) {
    return;
  }
  // The flag is set before the wake-up, so the woken thread finds it.
  stopping_.store(true, std::memory_order_release);
  ring_->wakeConsumer();
  thread_.join();
}

void ImageWriter::run() {
  for (;;) {
    const uint32_t available = ring_->waitForWork(IdleWaitMs, stopping_);
    if (available == 0) {
      // The stop is looked at only when no entries are available, so a backlog is stored before
      // the thread ends.
      if (stopping_.load(std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    for (uint32_t done = 0; done < available;) {
      const uint32_t group = available - done < GroupEntries ? available - done : GroupEntries;
      storeGroup(group);
      ring_->retire(group);
      done += group;
    }
  }
}

void ImageWriter::storeGroup(uint32_t count) {
  iovec run[ImageTarget::MaxStorePieces];
  uint32_t pieces = 0;
  uint64_t runStart = 0;
  uint64_t runEnd = 0;
  uint64_t runBytes = 0;
  for (uint32_t index = 0; index < count; ++index) {
    const RingEntry& entry = ring_->consumerEntry(index);
    for (uint32_t piece = 0; piece < entry.pieceCount; ++piece) {
      const WritePiece& part = entry.pieces[piece];
      // A run ends at a gap, a full piece list or the byte limit. Pieces at 0 and 1400, each 1400
      // long, join; one at 4200 starts a new run.
      if (pieces != 0 && (part.position != runEnd || pieces == ImageTarget::MaxStorePieces ||
                          runBytes + part.length > ImageTarget::MaxStoreBytes)) {
        flush(runStart, run, pieces);
        pieces = 0;
      }
      if (pieces == 0) {
        runStart = runEnd = part.position;
        runBytes = 0;
      }
      run[pieces++] = iovec{entry.buffer + part.offset, part.length};
      runEnd += part.length;
      runBytes += part.length;
    }
    if (delayMicroseconds_ != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds_));
    }
  }
  // The last run cannot wait for the next group, because the caller retires these buffers on
  // return.
  if (pieces != 0) {
    flush(runStart, run, pieces);
  }
}

void ImageWriter::flush(uint64_t position, const iovec* pieces, uint32_t count) {
  if (error() != 0) {
    return;
  }
  const int result = target_->store(position, pieces, count);
  if (result != 0) {
    error_.store(result, std::memory_order_release);
  }
}

}  // namespace brantis
