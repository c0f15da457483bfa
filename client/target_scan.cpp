#include "client/target_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/file.h"
#include "platform/memory.h"
#include "protocol/manifest_messages.h"

namespace brantis {

namespace {

constexpr uint64_t Block = ManifestWireBlockSize;
constexpr std::chrono::milliseconds ReportInterval{200};
constexpr uint32_t DefaultThreads = 8;

// What the workers of one scan share; it lives on the caller's stack until every worker has
// left.
struct Scan {
  int descriptor = -1;
  uint64_t imageSize = 0;
  uint64_t blockCount = 0;
  const Sha256* digests = nullptr;
  uint8_t* matches = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool regularFile = false;
  uint64_t fileSize = 0;  // a regular file's; blocks past it do not match
  Sha256 zeroBlock{};     // of a whole block of zeros
  Sha256 zeroTail{};      // of the last block's length of zeros
  std::atomic<uint64_t> nextBlock{0};
  std::atomic<uint64_t> blocksDone{0};
  std::atomic<int> error{0};
  // Guards `running`: taken by each worker as it leaves and by the caller's thread while it
  // waits for them; nothing else is taken under it, and no block is read or hashed while held.
  std::mutex lock;
  std::condition_variable left;
  uint32_t running = 0;

  uint64_t lengthOf(uint64_t block) const { return manifestBlockLength(imageSize, block); }
  bool stopped() const {
    return error.load(std::memory_order_acquire) != 0 ||
           (cancel != nullptr && cancel->load(std::memory_order_acquire));
  }
  // The first failure wins; the others are its consequences.
  void fail(int code) {
    int expected = 0;
    error.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
  }
};

bool sameDigest(const Sha256& a, const Sha256& b) { return memcmp(a.bytes, b.bytes, Sha256::Size) == 0; }

// Whether the file's bytes [start, end) lie wholly in a hole. A file system that cannot tell
// has none: the bytes are read.
bool liesInHole(int descriptor, uint64_t start, uint64_t end) {
  const off_t data = lseek(descriptor, static_cast<off_t>(start), SEEK_DATA);
  if (data < 0) {
    return errno == ENXIO;
  }
  return static_cast<uint64_t>(data) >= end;
}

class Worker {
 public:
  Worker(Scan& scan, uint8_t* buffer) : scan_(scan), buffer_(buffer) {}

  void run() {
    // Each pass takes one block or ends the loop: blocks are handed out once each.
    while (!scan_.stopped()) {
      const uint64_t block = scan_.nextBlock.fetch_add(1, std::memory_order_acq_rel);
      if (block >= scan_.blockCount || !check(block)) {
        return;
      }
      scan_.blocksDone.fetch_add(1, std::memory_order_acq_rel);
    }
  }

 private:
  enum class Held : uint8_t { Data, Hole, PastEnd };

  Held heldAs(uint64_t start, uint64_t end) const {
    if (!scan_.regularFile) {
      return Held::Data;
    }
    if (end > scan_.fileSize) {
      return Held::PastEnd;
    }
    return liesInHole(scan_.descriptor, start, end) ? Held::Hole : Held::Data;
  }

  // Sets the block's match; false after a failure. A block in a hole holds zeros, one past a
  // file's end does not match, and so does one that a block device ends inside.
  bool check(uint64_t block) {
    const uint64_t start = block * Block;
    const auto length = static_cast<uint32_t>(scan_.lengthOf(block));
    const Held held = heldAs(start, start + length);
    if (held == Held::Hole) {
      const Sha256& zeros = length == Block ? scan_.zeroBlock : scan_.zeroTail;
      scan_.matches[block] = sameDigest(scan_.digests[block], zeros) ? 1 : 0;
    }
    if (held != Held::Data) {
      return true;
    }
    uint32_t got = 0;
    if (!readFileAt(scan_.descriptor, start, buffer_, length, &got)) {
      scan_.fail(errno);
      return false;
    }
    Sha256 digest{};
    if (got == length && !sha256Of(buffer_, length, &digest)) {
      scan_.fail(ENOMEM);
      return false;
    }
    scan_.matches[block] = got == length && sameDigest(digest, scan_.digests[block]) ? 1 : 0;
    return true;
  }

  Scan& scan_;
  uint8_t* buffer_;
};

void runWorker(Scan* scan, uint8_t* buffer) {
  Worker worker(*scan, buffer);
  worker.run();
  if (scan->cancel != nullptr && scan->cancel->load(std::memory_order_acquire)) {
    scan->fail(ECANCELED);
  }
  std::lock_guard<std::mutex> hold(scan->lock);
  --scan->running;
  scan->left.notify_all();
}

// Starts the workers, reports their progress until every one has left, and joins them.
void runWorkers(Scan& scan, uint8_t* const* buffers, uint32_t threads, ScanProgressSink progress,
                void* context) {
  std::thread workers[ScanMaxThreads];
  scan.running = threads;
  uint32_t started = 0;
  for (; started < threads; ++started) {
    try {
      workers[started] = std::thread(runWorker, &scan, buffers[started]);
    } catch (const std::exception&) {
      // The system had no thread, or no memory for one, to give: the scan makes do with fewer.
      break;
    }
  }
  if (started == 0) {
    // No thread to be had: this thread does the work, reporting only at the end.
    scan.running = 1;
    runWorker(&scan, buffers[0]);
    return;
  }
  {
    std::unique_lock<std::mutex> hold(scan.lock);
    scan.running -= threads - started;
    // Each pass waits one report's interval or ends the loop: the workers end by themselves.
    while (!scan.left.wait_for(hold, ReportInterval, [&scan] { return scan.running == 0; })) {
      if (progress != nullptr) {
        hold.unlock();
        progress(context, scan.blocksDone.load(std::memory_order_acquire), scan.blockCount);
        hold.lock();
      }
    }
  }
  for (uint32_t i = 0; i < started; ++i) {
    workers[i].join();
  }
}

int describeTarget(Scan& scan) {
  struct stat facts {};
  if (fstat(scan.descriptor, &facts) != 0) {
    return errno;
  }
  scan.regularFile = S_ISREG(facts.st_mode);
  scan.fileSize = static_cast<uint64_t>(facts.st_size);
  const uint64_t last = scan.lengthOf(scan.blockCount - 1);
  if (!sha256OfZeros(Block, &scan.zeroBlock)) {
    return ENOMEM;
  }
  scan.zeroTail = scan.zeroBlock;
  return last == Block || sha256OfZeros(last, &scan.zeroTail) ? 0 : ENOMEM;
}

}  // namespace

int scanTarget(int descriptor, uint64_t imageSize, const Sha256* digests, uint32_t threads, uint8_t* matches,
               ScanProgressSink progress, void* context, const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
    return ECANCELED;
  }
  Scan scan;
  scan.descriptor = descriptor;
  scan.imageSize = imageSize;
  scan.blockCount = manifestBlocksOf(imageSize);
  scan.digests = digests;
  scan.matches = matches;
  scan.cancel = cancel;
  memset(matches, 0, scan.blockCount);
  const off_t offset = lseek(descriptor, 0, SEEK_CUR);
  int error = scan.blockCount == 0 ? 0 : describeTarget(scan);
  if (scan.blockCount != 0 && error == 0) {
    uint32_t count = threads == 0 ? 1 : (threads > ScanMaxThreads ? ScanMaxThreads : threads);
    count = scan.blockCount < count ? static_cast<uint32_t>(scan.blockCount) : count;
    uint8_t* buffers[ScanMaxThreads] = {};
    uint32_t had = 0;
    for (; had < count; ++had) {
      buffers[had] = static_cast<uint8_t*>(allocate(Block));
      if (buffers[had] == nullptr) {
        break;
      }
    }
    if (had == count) {
      posix_fadvise(descriptor, 0, static_cast<off_t>(imageSize), POSIX_FADV_SEQUENTIAL);
      runWorkers(scan, buffers, count, progress, context);
      error = scan.error.load(std::memory_order_acquire);
    } else {
      error = ENOMEM;
    }
    for (uint32_t i = 0; i < had; ++i) {
      release(buffers[i]);
    }
  }
  if (offset >= 0) {
    lseek(descriptor, offset, SEEK_SET);
  }
  if (progress != nullptr) {
    progress(context, scan.blocksDone.load(std::memory_order_acquire), scan.blockCount);
  }
  return error;
}

uint32_t defaultScanThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors == 0) {
    return 1;
  }
  return processors < DefaultThreads ? processors : DefaultThreads;
}

}  // namespace brantis
