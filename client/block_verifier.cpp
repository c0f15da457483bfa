#include "client/block_verifier.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/memory.h"

namespace brantis {

BlockVerifier::~BlockVerifier() {
  delete[] written_;
  release(good_);
  release(failures_);
  release(buffer_);
}

bool BlockVerifier::start(const ImageManifest* manifest, uint64_t corruptBlock) {
  const uint64_t count = manifest->blockCount();
  const size_t slots = count != 0 ? static_cast<size_t>(count) : 1;
  written_ = new (std::nothrow) std::atomic<uint32_t>[slots];
  good_ = static_cast<uint8_t*>(allocate(slots));
  failures_ = static_cast<uint8_t*>(allocate(slots));
  buffer_ = static_cast<uint8_t*>(allocate(ManifestBlockSize));
  if (written_ == nullptr || good_ == nullptr || failures_ == nullptr || buffer_ == nullptr) {
    return false;
  }
  for (size_t i = 0; i < slots; ++i) {
    written_[i].store(0, std::memory_order_relaxed);
  }
  std::memset(good_, 0, slots);
  std::memset(failures_, 0, slots);
  corruptBlock_ = corruptBlock;
  manifest_ = manifest;
  return true;
}

uint64_t BlockVerifier::blockLength(uint64_t block) const {
  const uint64_t start = blockStart(block);
  const uint64_t left = manifest_->imageSize() - start;
  return left < ManifestBlockSize ? left : ManifestBlockSize;
}

int BlockVerifier::noteStored(int descriptor, uint64_t position, uint64_t length) {
  const uint64_t end = position + length;
  for (uint64_t block = position / ManifestBlockSize; block < blockCount() && blockStart(block) < end;
       ++block) {
    const uint64_t from = position > blockStart(block) ? position : blockStart(block);
    const uint64_t blockEnd = blockStart(block) + blockLength(block);
    const uint64_t to = end < blockEnd ? end : blockEnd;
    const uint32_t added = static_cast<uint32_t>(to - from);
    const uint32_t before = written_[block].fetch_add(added, std::memory_order_relaxed);
    if (before < blockLength(block) && before + added >= blockLength(block)) {
      const int error = check(descriptor, block);
      if (error != 0) {
        return error;
      }
    }
  }
  return 0;
}

int BlockVerifier::check(int descriptor, uint64_t block) {
  const uint64_t length = blockLength(block);
  if (block == corruptBlock_) {
    corruptBlock_ = NoBlock;
    uint8_t first = 0;
    if (pread(descriptor, &first, 1, static_cast<off_t>(blockStart(block))) != 1) {
      return errno != 0 ? errno : EIO;
    }
    first ^= 0xFF;
    if (pwrite(descriptor, &first, 1, static_cast<off_t>(blockStart(block))) != 1) {
      return errno != 0 ? errno : EIO;
    }
  }
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(descriptor, buffer_ + done, length - done, static_cast<off_t>(blockStart(block) + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got < 0 ? errno : EIO;
    }
    done += static_cast<uint64_t>(got);
  }
  Sha256 digest;
  if (!sha256Of(buffer_, length, &digest)) {
    return ENOMEM;
  }
  if (std::memcmp(digest.bytes, manifest_->blockDigests()[block].bytes, Sha256::Size) == 0) {
    good_[block] = 1;
  } else {
    ++failedChecks_;
    if (failures_[block] < 255) {
      ++failures_[block];
    }
  }
  return 0;
}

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
  written_[block].store(0, std::memory_order_relaxed);
  return failures_[block];
}

}  // namespace brantis
