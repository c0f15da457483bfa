/*
 * Reads an image back from its target and compares each block's SHA-256 with the expected digest,
 * on several threads or on the caller's. open() must succeed first: it sets up the descriptor, the
 * alignment, the result table and the first buffer. flush() comes before reading, so that the
 * blocks do not come from stale cached pages. start() then launches threads that run read() until
 * the blocks run out, one fails or the check is cancelled, and wait() joins them and reduces their
 * shared atomics to one result. Only after that may differs() be trusted or checkBlock() be
 * called.
 */
#include "client/media_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/file.h"
#include "platform/memory.h"
#include "protocol/manifest_messages.h"

namespace brantis {

namespace {

// Of the buffers' addresses: a page, or a device's larger logical block.
constexpr uint32_t PageAlignment = 4096;

// One block's buffer at the alignment O_DIRECT asks for; null when memory runs out.
uint8_t* alignedBlock(uint32_t alignment) {
  void* block = nullptr;
  const size_t at = alignment > PageAlignment ? alignment : PageAlignment;
  return posix_memalign(&block, at, ManifestWireBlockSize) == 0 ? static_cast<uint8_t*>(block) : nullptr;
}

}  // namespace

int MediaCheck::systemOpen(const char* path, int flags) { return ::open(path, flags); }

MediaCheck::~MediaCheck() {
  // The readers must be joined before the descriptor and buffers they use go away, and destroying
  // a joinable std::thread would end the program.
  cancel();
  wait();
  if (descriptor_ >= 0) {
    close(descriptor_);
  }
  for (uint8_t* buffer : buffers_) {
    std::free(buffer);
  }
  release(differs_);
}

int MediaCheck::open(const char* path, uint64_t imageSize, const Sha256* digests, OpenCall openCall) {
  imageSize_ = imageSize;
  blockCount_ = manifestBlocksOf(imageSize);
  digests_ = digests;
  // An empty image still gets one entry, so a null table can only mean that memory ran out.
  const size_t slots = blockCount_ != 0 ? static_cast<size_t>(blockCount_) : 1;
  differs_ = static_cast<uint8_t*>(allocate(slots));
  if (differs_ == nullptr) {
    return ENOMEM;
  }
  std::memset(differs_, 0, slots);
  descriptor_ = openCall(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  direct_ = descriptor_ >= 0;
  if (!direct_) {
    if (errno != EINVAL) {
      return errno;
    }
    descriptor_ = openCall(path, O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
      return errno;
    }
  }
  struct stat status;
  if (fstat(descriptor_, &status) != 0) {
    return errno;
  }
  int logicalBlock = 0;
  // A unit larger than a block is not taken over, since readBlock() rounds lengths up to the unit
  // and would overrun its one-block buffer.
  if (S_ISBLK(status.st_mode) && ioctl(descriptor_, BLKSSZGET, &logicalBlock) == 0 && logicalBlock > 0 &&
      static_cast<uint32_t>(logicalBlock) <= ManifestWireBlockSize) {
    alignment_ = static_cast<uint32_t>(logicalBlock);
  }
  buffers_[0] = alignedBlock(alignment_);
  return buffers_[0] == nullptr ? ENOMEM : 0;
}

int MediaCheck::flush() {
  if (fdatasync(descriptor_) != 0) {
    return errno;
  }
  // The sync above has to come first, because dirty pages are not dropped. posix_fadvise returns
  // its error number instead of setting errno.
  return direct_ ? 0 : posix_fadvise(descriptor_, 0, static_cast<off_t>(imageSize_), POSIX_FADV_DONTNEED);
}

bool MediaCheck::start(uint32_t threads) {
  if (threads == 0) {
    threads = 1;
  }
  if (threads > MaxThreads) {
    threads = MaxThreads;
  }
  if (threads > blockCount_ && blockCount_ != 0) {
    threads = static_cast<uint32_t>(blockCount_);
  }
  for (uint32_t i = 0; i < threads; ++i) {
    // All buffers are in place before the first thread starts, so running out of memory here
    // leaves nothing to stop. They are kept for a later start.
    if (buffers_[i] == nullptr && (buffers_[i] = alignedBlock(alignment_)) == nullptr) {
      return false;
    }
  }
  std::memset(differs_, 0, blockCount_ != 0 ? static_cast<size_t>(blockCount_) : 1);
  nextBlock_.store(0);
  blocksRead_.store(0);
  cancelled_.store(false);
  error_.store(0);
  for (; threadCount_ < threads; ++threadCount_) {
    // Counted before the thread exists, so that running() cannot report zero while a reader is
    // still starting; a failed start takes the count back.
    running_.fetch_add(1, std::memory_order_acq_rel);
    try {
      uint8_t* buffer = buffers_[threadCount_];
      threads_[threadCount_] = std::thread([this, buffer] { read(buffer); });
    } catch (const std::system_error&) {
      running_.fetch_sub(1, std::memory_order_acq_rel);
      cancel();
      wait();
      return false;
    }
  }
  return true;
}

int MediaCheck::wait() {
  for (uint32_t i = 0; i < threadCount_; ++i) {
    threads_[i].join();
  }
  threadCount_ = 0;
  const int error = error_.load();
  if (error != 0) {
    return error;
  }
  // A cancel that arrives after the last block was read is no failure: 10 of 10 blocks give 0, 7
  // of 10 give ECANCELED.
  return blocksRead() < blockCount_ && cancelled_.load() ? ECANCELED : 0;
}

void MediaCheck::read(uint8_t* buffer) {
  while (!cancelled_.load(std::memory_order_relaxed)) {
    // Each index goes to exactly one reader. The counter runs past the end: 10 blocks and 4
    // readers leave it at 14.
    const uint64_t block = nextBlock_.fetch_add(1, std::memory_order_relaxed);
    if (block >= blockCount_) {
      break;
    }
    bool matches = false;
    const int error = readBlock(buffer, block, &matches);
    if (error != 0) {
      int none = 0;
      // Succeeds only while no error is stored, so the first one is kept when several readers
      // fail.
      error_.compare_exchange_strong(none, error);
      cancel();
      break;
    }
    differs_[block] = matches ? 0 : 1;
    blocksRead_.fetch_add(1, std::memory_order_relaxed);
  }
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

int MediaCheck::checkBlock(uint64_t block, bool* matches) {
  // Borrows the first reader's buffer, hence no reader may be running.
  const int error = readBlock(buffers_[0], block, matches);
  if (error == 0) {
    differs_[block] = *matches ? 0 : 1;
  }
  return error;
}

int MediaCheck::readBlock(uint8_t* buffer, uint64_t block, bool* matches) const {
  const uint64_t start = block * ManifestWireBlockSize;
  const uint64_t length = manifestBlockLength(imageSize_, block);
  // The device reads whole aligned units: the last, short block is read to the end of its
  // unit (a file's end stops it sooner) and cut.
  const uint64_t wanted = (length + alignment_ - 1) / alignment_ * alignment_;
  uint32_t got = 0;
  if (!readFileAt(descriptor_, start, buffer, static_cast<uint32_t>(wanted), &got)) {
    return errno;
  }
  // A last block of 5000 bytes at alignment 4096 asks for 8192; 5000 or more will do, and only the
  // first 5000 are hashed.
  if (got < length) {
    return EIO;  // TARGET ends before the image does
  }
  Sha256 digest;
  if (!sha256Of(buffer, length, &digest)) {
    return ENOMEM;
  }
  *matches = std::memcmp(digest.bytes, digests_[block].bytes, Sha256::Size) == 0;
  return 0;
}

}  // namespace brantis
