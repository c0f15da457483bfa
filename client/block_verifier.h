// Checks a restored image block by block against the server's manifest: once every byte of a
// 1 MiB block is in TARGET, the block is read back (from the page cache, as it was just
// written) and its SHA-256 compared with the manifest's. Failed blocks are kept for the
// session to fetch again.
#pragma once

#include <atomic>
#include <cstdint>

#include "multicast/image_manifest.h"

namespace brantis {

// A block that was not under test.
constexpr uint64_t NoBlock = ~uint64_t{0};

class BlockVerifier {
 public:
  BlockVerifier() = default;
  ~BlockVerifier();
  BlockVerifier(const BlockVerifier&) = delete;
  BlockVerifier& operator=(const BlockVerifier&) = delete;

  // Checks against `manifest` (the caller's, outliving this). corruptBlock, for tests: that
  // block has its first byte flipped in TARGET once, just before its first check. False when
  // memory runs out.
  bool start(const ImageManifest* manifest, uint64_t corruptBlock);
  bool active() const { return manifest_ != nullptr; }

  // After bytes [position, position + length) were written through `descriptor`; checks the
  // blocks they complete. One thread at a time (the writer while it runs, then the control
  // thread). 0, or the error of a failed read-back.
  int noteStored(int descriptor, uint64_t position, uint64_t length);

  // The first block from `from` on that is not known good (failed, or not all written).
  bool nextUnchecked(uint64_t from, uint64_t* block) const;
  // Forgets what was written of the block, so that writing it again checks it again; how
  // many times it failed before.
  uint32_t rearm(uint64_t block);
  uint64_t blockCount() const { return manifest_ != nullptr ? manifest_->blockCount() : 0; }
  uint64_t blockStart(uint64_t block) const { return block * ManifestBlockSize; }
  uint64_t blockLength(uint64_t block) const;
  uint64_t failedChecks() const { return failedChecks_; }

 private:
  int check(int descriptor, uint64_t block);

  const ImageManifest* manifest_ = nullptr;
  std::atomic<uint32_t>* written_ = nullptr;  // bytes of each block written since its last check
  uint8_t* good_ = nullptr;
  uint8_t* failures_ = nullptr;
  uint8_t* buffer_ = nullptr;  // one block read back
  uint64_t corruptBlock_ = NoBlock;
  uint64_t failedChecks_ = 0;
};

}  // namespace brantis
