// Reads a restored TARGET back from the device, bypassing the page cache (O_DIRECT on a
// descriptor of its own), and checks each block's SHA-256 against the image manifest: what
// the disk holds, not what was written. A few reader threads share the blocks, because one
// thread hashes more slowly than a fast device reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "protocol/sha256_digest.h"

namespace brantis {

class MediaCheck {
 public:
  // How TARGET is opened: systemOpen, or a test's stand-in.
  using OpenCall = int (*)(const char* path, int flags);
  static int systemOpen(const char* path, int flags);
  // Readers at most; each holds one block's buffer.
  static constexpr uint32_t MaxThreads = 8;

  MediaCheck() = default;
  ~MediaCheck();
  MediaCheck(const MediaCheck&) = delete;
  MediaCheck& operator=(const MediaCheck&) = delete;

  // Opens TARGET again for reading its first imageSize bytes against the digests (one per
  // ManifestWireBlockSize bytes, outliving this). Where the file system refuses O_DIRECT
  // (EINVAL), TARGET is read through the cache after flush() has dropped it. 0 or an error
  // number (ENOMEM included).
  int open(const char* path, uint64_t imageSize, const Sha256* digests, OpenCall openCall = systemOpen);
  bool bypassesCache() const { return direct_; }
  // Everything written to TARGET (through any descriptor) goes to the device; without the
  // bypass, TARGET's cached pages are then dropped. 0 or an error number.
  int flush();

  // Starts up to `threads` readers over every block; false (none left running) when memory
  // or threads run out.
  bool start(uint32_t threads);
  uint64_t blocksRead() const { return blocksRead_.load(std::memory_order_relaxed); }
  bool running() const { return running_.load(std::memory_order_acquire) != 0; }
  // The readers stop at their next block.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Waits for the readers; 0, ECANCELED, or the first read error.
  int wait();
  // After wait: whether the block read back differs from its digest.
  bool differs(uint64_t block) const { return differs_ != nullptr && differs_[block] != 0; }

  // One block read back and checked on the calling thread (no readers running); 0 with
  // *matches set, or an error number.
  int checkBlock(uint64_t block, bool* matches);

  uint64_t blockCount() const { return blockCount_; }

 private:
  void read(uint8_t* buffer);
  int readBlock(uint8_t* buffer, uint64_t block, bool* matches) const;

  int descriptor_ = -1;
  bool direct_ = false;
  uint32_t alignment_ = 4096;  // of lengths and offsets: 4096, or a device's logical block size
  uint64_t imageSize_ = 0;
  uint64_t blockCount_ = 0;
  const Sha256* digests_ = nullptr;
  // No lock: each reader takes its next block from nextBlock_, writes only that block's
  // differs_ entry, and the control thread reads them after joining the readers.
  uint8_t* differs_ = nullptr;
  uint8_t* buffers_[MaxThreads] = {};
  std::thread threads_[MaxThreads];
  uint32_t threadCount_ = 0;
  std::atomic<uint64_t> nextBlock_{0};
  std::atomic<uint64_t> blocksRead_{0};
  std::atomic<uint32_t> running_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<int> error_{0};
};

}  // namespace brantis
