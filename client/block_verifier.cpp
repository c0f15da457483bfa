/*
 * Checks each block of a target against its digest once all its bytes are stored. noteStored
 * counts bytes per block and queues a block when it is full; one thread reads it back, hashes it
 * and records the result. The lock guards the queue, the results and the first error, while the
 * byte counts are atomic. After drain, nextUnchecked finds blocks that did not pass, and rearm
 * lets one be stored and checked again. start must have succeeded before blocks are noted.
 */
#include "client/block_verifier.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "client/byte_flip.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace brantis {

BlockVerifier::~BlockVerifier() {
  stop();
  delete[] written_;
  release(queue_);
  release(good_);
  release(failures_);
  release(buffer_);
}

bool BlockVerifier::start(uint64_t imageSize, const Sha256* digests, uint64_t corruptBlock) {
  const uint64_t count = manifestBlocksOf(imageSize);
  // An empty image still gets one slot, so no allocation is of size zero.
  const size_t slots = count != 0 ? static_cast<size_t>(count) : 1;
  written_ = new (std::nothrow) std::atomic<uint32_t>[slots];
  good_ = static_cast<uint8_t*>(allocate(slots));
  failures_ = static_cast<uint8_t*>(allocate(slots));
  buffer_ = static_cast<uint8_t*>(allocate(ManifestWireBlockSize));
  queue_ = static_cast<uint64_t*>(allocate(slots * sizeof(uint64_t)));
  if (written_ == nullptr || good_ == nullptr || failures_ == nullptr || buffer_ == nullptr ||
      queue_ == nullptr) {
    return false;
  }
  for (size_t i = 0; i < slots; ++i) {
    written_[i].store(0, std::memory_order_relaxed);
  }
  std::memset(good_, 0, slots);
  std::memset(failures_, 0, slots);
  corruptBlock_ = corruptBlock;
  imageSize_ = imageSize;
  blockCount_ = count;
  digests_ = digests;
  // The thread starts last, because it uses the arrays and sizes set above.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    digests_ = nullptr;
    return false;
  }
  return true;
}

void BlockVerifier::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int BlockVerifier::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  // pending_ also counts the block being checked, which has already left the queue.
  changed_.wait(hold, [this] { return pending_ == 0 || !thread_.joinable(); });
  return error_;
}

void BlockVerifier::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return count_ != 0 || stopping_; });
    // Woken with an empty queue only when stopping, so blocks queued before stop are still
    // checked.
    if (count_ == 0) {
      return;
    }
    const uint64_t block = queue_[head_];
    head_ = (head_ + 1) % blockCount();
    --count_;
    const int descriptor = descriptor_;
    // Reading and hashing run without the lock, so noteStored can go on queueing.
    hold.unlock();
    const int error = check(descriptor, block);
    hold.lock();
    if (error != 0 && error_ == 0) {
      error_ = error;
    }
    --pending_;
    changed_.notify_all();
  }
}

uint64_t BlockVerifier::blockLength(uint64_t block) const { return manifestBlockLength(imageSize_, block); }

int BlockVerifier::noteStored(int descriptor, uint64_t position, uint64_t length) {
  // Bytes are counted, not ranges, so a byte reported twice would fill a block too early.
  const uint64_t end = position + length;
  for (uint64_t block = position / ManifestWireBlockSize; block < blockCount() && blockStart(block) < end;
       ++block) {
    const uint64_t from = position > blockStart(block) ? position : blockStart(block);
    const uint64_t blockEnd = blockStart(block) + blockLength(block);
    const uint64_t to = end < blockEnd ? end : blockEnd;
    const uint32_t added = static_cast<uint32_t>(to - from);
    const uint32_t before = written_[block].fetch_add(added, std::memory_order_relaxed);
    // Only the call that crosses the block's length queues it, even with several threads storing.
    // In a block of 1048576 bytes, 576 added to 1048000 crosses; a later call finds it full. Each
    // block is thus queued once per filling, and the ring needs no more than one slot per block.
    if (before < blockLength(block) && before + added >= blockLength(block)) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        descriptor_ = descriptor;
        queue_[(head_ + count_) % blockCount()] = block;
        ++count_;
        ++pending_;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  return error_;
}

int BlockVerifier::check(int descriptor, uint64_t block) {
  const uint64_t length = blockLength(block);
  if (block == corruptBlock_) {
    // Cleared first, so the byte is flipped only once and a repaired block can pass.
    corruptBlock_ = NoBlock;
    const int error = flipByte(descriptor, blockStart(block));
    if (error != 0) {
      return error;
    }
  }
  uint32_t got = 0;
  if (!readFileAt(descriptor, blockStart(block), buffer_, static_cast<uint32_t>(length), &got)) {
    return errno;
  }
  // A file that ends inside the block is an error, not a failed digest.
  if (got < length) {
    return EIO;
  }
  Sha256 digest;
  if (!sha256Of(buffer_, length, &digest)) {
    return ENOMEM;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (std::memcmp(digest.bytes, digests_[block].bytes, Sha256::Size) == 0) {
    good_[block] = 1;
  } else {
    // A mismatch is only recorded; the return value is for errors that prevented the check.
    ++failedChecks_;
    // Stops at 255, since a byte would wrap to 0 and look like no failure.
    if (failures_[block] < 255) {
      ++failures_[block];
    }
  }
  return 0;
}

void BlockVerifier::markGood(uint64_t block) {
  std::lock_guard<std::mutex> hold(lock_);
  good_[block] = 1;
}

// Takes no lock, so call it after drain, while nothing new is being stored.
bool BlockVerifier::nextUnchecked(uint64_t from, uint64_t* block) const {
  for (uint64_t at = from; at < blockCount(); ++at) {
    if (good_[at] == 0) {
      *block = at;
      return true;
    }
  }
  return false;
}

uint32_t BlockVerifier::rearm(uint64_t block) {
  // The count must start at 0 again, or the rewritten block would never cross its length and be
  // queued.
  written_[block].store(0, std::memory_order_relaxed);
  return failures_[block];
}

}  // namespace brantis
