// Checks a restored image block by block against the server's manifest: once every byte of a
// 1 MiB block is in TARGET, the block is queued for the checker thread, which reads it back
// (from the page cache, as it was just written) and compares its SHA-256 with the manifest's,
// so the writer never waits for the hashing. Failed blocks are kept for the session to fetch
// again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "protocol/manifest_messages.h"
#include "protocol/sha256_digest.h"

namespace brantis {

// A block that was not under test.
constexpr uint64_t NoBlock = ~uint64_t{0};

class BlockVerifier {
 public:
  BlockVerifier() = default;
  ~BlockVerifier();
  BlockVerifier(const BlockVerifier&) = delete;
  BlockVerifier& operator=(const BlockVerifier&) = delete;

  // Checks an image of imageSize bytes against its block digests (the caller's, one per
  // ManifestWireBlockSize bytes, outliving this) and starts the checker thread. corruptBlock,
  // for tests: that block has its first byte flipped in TARGET once, just before its first
  // check. False when memory runs out or the thread cannot start.
  bool start(uint64_t imageSize, const Sha256* digests, uint64_t corruptBlock);
  bool active() const { return digests_ != nullptr; }
  // Checks what is queued, then ends the thread; before `descriptor` is closed.
  void stop();

  // After bytes [position, position + length) were written through `descriptor`; queues the
  // blocks they complete. One thread at a time (the writer while it runs, then the control
  // thread). 0, or the error of an earlier failed read-back.
  int noteStored(int descriptor, uint64_t position, uint64_t length);
  // Waits until every queued block is checked; 0 or the error of a failed read-back. The
  // lookups below are meant for after it.
  int drain();

  // Before any store: the block is known good without a check (TARGET already holds it, or
  // reads as zeros there and it is a block of zeros).
  void markGood(uint64_t block);

  // The first block from `from` on that is not known good (failed, or not all written).
  bool nextUnchecked(uint64_t from, uint64_t* block) const;
  // Forgets what was written of the block, so that writing it again checks it again; how
  // many times it failed before.
  uint32_t rearm(uint64_t block);
  uint64_t blockCount() const { return blockCount_; }
  uint64_t blockStart(uint64_t block) const { return block * ManifestWireBlockSize; }
  uint64_t blockLength(uint64_t block) const;
  uint64_t failedChecks() const { return failedChecks_; }

 private:
  void run();
  int check(int descriptor, uint64_t block);

  const Sha256* digests_ = nullptr;
  uint64_t imageSize_ = 0;
  uint64_t blockCount_ = 0;
  std::thread thread_;
  // Guards the queue (queue_, head_, count_, pending_, stopping_, descriptor_) and the results
  // (good_, failures_, failedChecks_, error_): taken by the storing thread to queue, by the
  // checker to take a block and record its result, by the control thread to drain; nothing
  // else is taken under it, and no block is read or hashed while it is held.
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t* queue_ = nullptr;  // ring of blockCount entries: a block is queued once per arming
  uint64_t head_ = 0;
  uint64_t count_ = 0;
  uint64_t pending_ = 0;  // queued or being checked
  bool stopping_ = false;
  int descriptor_ = -1;
  int error_ = 0;
  std::atomic<uint32_t>* written_ = nullptr;  // bytes of each block written since its last check
  uint8_t* good_ = nullptr;
  uint8_t* failures_ = nullptr;
  uint8_t* buffer_ = nullptr;  // one block read back
  uint64_t corruptBlock_ = NoBlock;
  uint64_t failedChecks_ = 0;
};

}  // namespace brantis
