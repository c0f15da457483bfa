/*
 * Hashes the joined contents of a list of files in fixed-size blocks and seals the block digests
 * into one image digest. A ManifestSource is gathered first and records paths and stamps;
 * computeManifest turns the stamped sizes into stream offsets, makes room in the ImageManifest and
 * sets the workers going. They share one Work record, draw block numbers from its atomic counter
 * and write to separate slots of the manifest, so the results need no lock. Once the last worker
 * has left, the files are stamped again, and only an unchanged set is sealed.
 */
#include "multicast/image_manifest.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "multicast/image_file_set.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/thread_start.h"
#include "protocol/image_digest.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// Longest file name a set member may have, in UTF-16 units; its UTF-8 form needs up to three
// bytes for each.
constexpr uint32_t NameCapacity = 4096;
// 4096 units give 12288 bytes. A surrogate pair takes four bytes for its two units, so three per
// unit covers it too.
constexpr int32_t PathBytes = static_cast<int32_t>(NameCapacity * 3);
constexpr uint32_t PollMilliseconds = 20;
constexpr int ManifestWorkerNiceness = 10;

// Compares the range with itself shifted by one byte: if the first byte is zero and each byte
// equals the one before it, all are zero. An empty range counts as zero.
bool isAllZero(const uint8_t* bytes, size_t count) {
  return count == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, count - 1) == 0);
}

// The change time is compared as well as the modification time, because a program can set the
// latter back after writing but the former moves when it does so.
bool sameState(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

bool isBlockDevice(const FileStamp& stamp) { return (stamp.mode & S_IFMT) == S_IFBLK; }

// What the workers of one computation share; it lives on the computing thread's stack until
// the last worker has left.
struct Work {
  const ManifestJob* job;
  ImageManifest* manifest;
  uint64_t* starts;  // stream offset of each file's first byte
  Sha256 zeroBlockDigest;
  // Runs past the block count, since each worker that finishes normally draws one number too many.
  // Progress is therefore taken from blocksDone.
  std::atomic<uint64_t> nextBlock{0};
  std::atomic<uint64_t> blocksDone{0};
  // Workers that may still touch this record; it must reach zero before the record or the starts
  // array goes away.
  std::atomic<uint32_t> running{0};
  std::atomic<bool> failed{false};
  // Not atomic: written by the one caller that wins the exchange in fail(), and read only after
  // the workers have left.
  ManifestFailure failure{ManifestOutcome::Done, 0, 0};

  bool shouldStop() const {
    return failed.load(std::memory_order_acquire) || job->stop->load(std::memory_order_acquire);
  }
  // The first failure wins; the others are its consequences.
  void fail(ManifestOutcome outcome, uint32_t file, int error) {
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      failure = ManifestFailure{outcome, file, error};
    }
  }
};

class Worker {
 public:
  explicit Worker(Work& work) : work_(work), source_(*work.job->source) {}
  ~Worker() {
    if (handles_ != nullptr) {
      for (uint32_t i = 0; i < source_.count(); ++i) {
        if (handles_[i] != InvalidFileHandle) {
          closeFileHandle(handles_[i]);
        }
      }
    }
    release(handles_);
    release(buffer_);
  }

  void run() {
    buffer_ = static_cast<uint8_t*>(allocate(ManifestBlockSize));
    // The extra element keeps the request above zero bytes for a source without files.
    handles_ = static_cast<FileHandle*>(allocate(sizeof(FileHandle) * (source_.count() + 1)));
    if (buffer_ == nullptr || handles_ == nullptr) {
      work_.fail(ManifestOutcome::OutOfMemory, 0, 0);
      return;
    }
    for (uint32_t i = 0; i < source_.count(); ++i) {
      handles_[i] = InvalidFileHandle;
    }
    const uint64_t count = work_.manifest->blockCount();
    // Each pass takes one block or ends the loop: blocks are handed out once each.
    while (!work_.shouldStop()) {
      // The number drawn belongs to this worker alone, which makes the block's digest and zero
      // flag its own to write.
      const uint64_t block = work_.nextBlock.fetch_add(1, std::memory_order_acq_rel);
      if (block >= count || !hashBlock(block)) {
        return;
      }
      work_.blocksDone.fetch_add(1, std::memory_order_acq_rel);
    }
  }

 private:
  // Opens a file the first time this worker needs it and keeps the descriptor for later blocks;
  // the destructor closes those that were opened.
  FileHandle handleOf(uint32_t file) {
    if (handles_[file] == InvalidFileHandle) {
      handles_[file] = openFileForReading(source_.path(file));
      if (handles_[file] == InvalidFileHandle) {
        work_.fail(ManifestOutcome::Unreadable, file, errno);
      }
    }
    return handles_[file];
  }

  // Whether bytes [offset, offset + length) of the file lie in a hole. A file system that
  // cannot tell (or a block device) has none: the bytes are read and looked at.
  bool liesInHole(uint32_t file, FileHandle handle, uint64_t offset, uint64_t length) const {
    if (isBlockDevice(source_.stamp(file))) {
      return false;
    }
    // This moves the descriptor's file position, which disturbs no one: the descriptor belongs to
    // this worker and reads name their offset.
    const off_t data = lseek(handle, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
      // ENXIO means no data from the offset to the end of the file. A file that has shrunk below
      // the offset looks the same here, and the stamp comparison after hashing has to tell the two
      // apart.
      return errno == ENXIO;
    }
    // A piece counts as a hole only when the next data begins at or after its end. For offset 0
    // and length 4096, data at 8192 makes it a hole, while data at 1000 has the whole piece read.
    return static_cast<uint64_t>(data) >= offset + length;
  }

  // Sizes 5, 0 and 3 give starts 0, 5 and 5. Position 5 leads to file 2, because of several files
  // with the same start the last is taken, which passes over the empty file 1.
  uint32_t fileAt(uint64_t position) const {
    uint32_t low = 0;
    uint32_t high = source_.count();
    // Halves the range each pass: the last file that starts at or before the position.
    while (high - low > 1) {
      const uint32_t middle = low + (high - low) / 2;
      if (work_.starts[middle] <= position) {
        low = middle;
      } else {
        high = middle;
      }
    }
    return low;
  }

  // One block into the buffer, holes as zeros; false after a failure.
  bool fill(uint64_t start, uint32_t length, bool* zeros) {
    *zeros = true;
    uint32_t done = 0;
    uint32_t file = fileAt(start);
    // Every pass moves on by one file; the block's bytes are within the set's size.
    while (done < length && file < source_.count()) {
      const uint64_t offset = start + done - work_.starts[file];
      const uint64_t size = source_.stamp(file).size;
      // Empty files contribute nothing and are passed over without being opened.
      if (offset >= size) {
        ++file;
        continue;
      }
      const uint64_t room = size - offset;
      // The piece ends at the end of the file or of the block, whichever comes first, so it fits
      // the 32-bit length and the buffer.
      const uint32_t piece = room < length - done ? static_cast<uint32_t>(room) : length - done;
      const FileHandle handle = handleOf(file);
      if (handle == InvalidFileHandle) {
        return false;
      }
      uint8_t* into = buffer_ + done;
      if (liesInHole(file, handle, offset, piece)) {
        memset(into, 0, piece);
      } else {
        uint32_t got = 0;
        if (!readFileAt(handle, offset, into, piece, &got)) {
          work_.fail(ManifestOutcome::Unreadable, file, errno);
          return false;
        }
        // The stamped size promised these bytes, so a short read means that the file was cut since
        // it was stamped.
        if (got != piece) {
          work_.fail(ManifestOutcome::Changed, file, 0);
          return false;
        }
        *zeros = *zeros && isAllZero(into, piece);
      }
      done += piece;
      ++file;
    }
    return true;
  }

  // For an image of 2.5 MiB and blocks of 1 MiB, block 2 starts at 2 MiB and has a length of 512
  // KiB. The block number must be below the block count, or the subtraction for the rest would
  // wrap.
  bool hashBlock(uint64_t block) {
    ImageManifest& manifest = *work_.manifest;
    const uint64_t start = block * ManifestBlockSize;
    const uint64_t rest = manifest.imageSize() - start;
    const auto length = static_cast<uint32_t>(rest < ManifestBlockSize ? rest : ManifestBlockSize);
    bool zeros = false;
    if (!fill(start, length, &zeros)) {
      return false;
    }
    Sha256& digest = manifest.blockDigests()[block];
    manifest.zeroFlags()[block] = zeros ? 1 : 0;
    // The prepared digest is that of a full block of zeros. A shorter last block has a different
    // digest even if it is all zeros, so it is hashed like any other.
    if (zeros && length == ManifestBlockSize) {
      digest = work_.zeroBlockDigest;
      return true;
    }
    if (!sha256Of(buffer_, length, &digest)) {
      work_.fail(ManifestOutcome::OutOfMemory, 0, 0);
      return false;
    }
    return true;
  }

  Work& work_;
  const ManifestSource& source_;
  uint8_t* buffer_ = nullptr;
  FileHandle* handles_ = nullptr;
};

// The Worker's destructor still reads the source through the shared record. Keeping the Worker in
// this function has it destroyed before workerEntry counts the thread as gone.
void runWorker(Work& work) {
  Worker worker(work);
  worker.run();
}

void workerEntry(void* owner) {
  auto* work = static_cast<Work*>(owner);
  // Below the session's own threads: the manifest may take its time, a multicast may not. Only
  // a hint; a refusal changes nothing.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), ManifestWorkerNiceness);
  runWorker(*work);
  // The last touch of the shared record: the computing thread may let it go from here on.
  work->running.fetch_sub(1, std::memory_order_acq_rel);
}

// Runs the job's workers and waits for every one of them to leave.
void runWorkers(Work& work) {
  const ManifestJob& job = *work.job;
  uint32_t started = 0;
  for (uint32_t i = 0; i < job.workers && i < ManifestMaxWorkers; ++i) {
    // Counted before the thread starts: a count made by the thread itself could come too late, and
    // the loop below would see zero and let the record go.
    work.running.fetch_add(1, std::memory_order_acq_rel);
    if (!startThread(workerEntry, &work)) {
      work.running.fetch_sub(1, std::memory_order_acq_rel);
      // Fewer workers than asked for are enough, as those that run share out all the blocks.
      break;
    }
    ++started;
  }
  if (started == 0) {
    // No thread to be had: this thread does the work, without progress reports.
    runWorker(work);
    return;
  }
  // Ends once the workers have: each stops within one block of a stop or a failure.
  while (work.running.load(std::memory_order_acquire) != 0) {
    // Sleeping comes before reporting, so the last report can follow the last worker's exit. A
    // short job may finish without any report.
    sleepMilliseconds(PollMilliseconds);
    if (job.progress != nullptr) {
      job.progress(job.progressContext, work.blocksDone.load(std::memory_order_acquire),
                   work.manifest->blockCount());
    }
  }
}

}  // namespace

ManifestSource::~ManifestSource() { clear(); }

void ManifestSource::clear() {
  for (uint32_t i = 0; i < count_; ++i) {
    release(paths_[i]);
  }
  release(paths_);
  release(stamps_);
  paths_ = nullptr;
  stamps_ = nullptr;
  count_ = 0;
  // Points into one of the copies just released, so it must not outlive them.
  unreadable_ = nullptr;
  unreadableError_ = 0;
  tooMany_ = false;
}

// Both arrays get their full size with the first file and never move. False means that gathering
// has to end.
bool ManifestSource::add(const char* path) {
  if (paths_ == nullptr) {
    paths_ = static_cast<char**>(allocate(sizeof(char*) * ManifestMaxFiles));
    stamps_ = static_cast<FileStamp*>(allocate(sizeof(FileStamp) * ManifestMaxFiles));
    if (paths_ == nullptr || stamps_ == nullptr) {
      return false;
    }
  }
  if (count_ == ManifestMaxFiles) {
    tooMany_ = true;
    return false;
  }
  const size_t length = strlen(path);
  auto* copy = static_cast<char*>(allocate(length + 1));
  if (copy == nullptr) {
    return false;
  }
  memcpy(copy, path, length + 1);
  paths_[count_] = copy;
  if (!queryPathStamp(copy, &stamps_[count_])) {
    // The path stays counted although it has no valid stamp, so that unreadableFile() can name it
    // and clear() releases it.
    unreadable_ = copy;
    unreadableError_ = errno;
    ++count_;
    return false;
  }
  ++count_;
  return true;
}

// After a failure the files taken so far stay in place, since the error getters refer to them,
// until the next gathering or clear().
bool ManifestSource::gatherPaths(const char* const* paths, uint32_t count) {
  clear();
  for (uint32_t i = 0; i < count; ++i) {
    if (!add(paths[i])) {
      return false;
    }
  }
  return true;
}

bool ManifestSource::gather(const ImageFileSet& files) {
  clear();
  auto* name = static_cast<char16_t*>(allocate(wideBytesFor(NameCapacity)));
  auto* path = static_cast<char*>(allocate(static_cast<size_t>(PathBytes)));
  bool gathered = name != nullptr && path != nullptr;
  for (uint32_t i = 0; gathered && i < files.fileCount(); ++i) {
    files.nameOfFile(i, name, NameCapacity);
    // A name that yields no UTF-8 bytes ends the gathering before a path is added, so
    // unreadableFile() stays empty in that case.
    gathered = encodeUtf8(path, PathBytes, name, -1) > 0 && add(path);
  }
  release(path);
  release(name);
  return gathered;
}

uint64_t ManifestSource::totalSize() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    total += stamps_[i].size;
  }
  return total;
}

bool ManifestSource::hasBlockDevice() const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (isBlockDevice(stamps_[i])) {
      return true;
    }
  }
  return false;
}

ImageManifest::~ImageManifest() {
  release(digests_);
  release(zeros_);
}

// Drops the previous contents first, so a failure leaves an empty manifest with a block count of
// zero and no arrays, not the old one.
bool ImageManifest::reset(uint64_t imageSize) {
  release(digests_);
  release(zeros_);
  digests_ = nullptr;
  zeros_ = nullptr;
  imageSize_ = imageSize;
  blockCount_ = manifestBlocksOf(imageSize);
  imageDigest_ = Sha256{};
  // An image of zero bytes still gets one slot, which keeps a successful reset from asking for
  // zero bytes.
  const uint64_t slots = blockCount_ == 0 ? 1 : blockCount_;
  if (slots > SIZE_MAX / sizeof(Sha256)) {
    blockCount_ = 0;
    return false;
  }
  digests_ = static_cast<Sha256*>(allocate(static_cast<size_t>(slots) * sizeof(Sha256)));
  zeros_ = static_cast<uint8_t*>(allocate(static_cast<size_t>(slots)));
  if (digests_ == nullptr || zeros_ == nullptr) {
    release(digests_);
    release(zeros_);
    digests_ = nullptr;
    zeros_ = nullptr;
    blockCount_ = 0;
    return false;
  }
  memset(digests_, 0, static_cast<size_t>(slots) * sizeof(Sha256));
  memset(zeros_, 0, static_cast<size_t>(slots));
  return true;
}

uint64_t ImageManifest::zeroBlockCount() const {
  uint64_t zeros = 0;
  for (uint64_t i = 0; i < blockCount_; ++i) {
    // Relies on each flag being exactly 0 or 1.
    zeros += zeros_[i];
  }
  return zeros;
}

// Must come after every block digest is in place; until then the image digest is the empty value
// that reset() left.
bool ImageManifest::seal() {
  return imageDigestOf(ManifestBlockSize, imageSize_, digests_, blockCount_, &imageDigest_);
}

// The manifest's contents count only when the outcome is Done: after any other, it may be partly
// filled and is not sealed.
ManifestFailure computeManifest(const ManifestJob& job, ImageManifest* manifest) {
  const ManifestSource& source = *job.source;
  Work work;
  work.job = &job;
  work.manifest = manifest;
  work.starts = static_cast<uint64_t*>(allocate(sizeof(uint64_t) * (source.count() + 1)));
  if (work.starts == nullptr || !manifest->reset(source.totalSize()) ||
      !sha256OfZeros(ManifestBlockSize, &work.zeroBlockDigest)) {
    release(work.starts);
    return ManifestFailure{ManifestOutcome::OutOfMemory, 0, 0};
  }
  uint64_t at = 0;
  for (uint32_t i = 0; i < source.count(); ++i) {
    // Sizes 10, 0 and 5 give starts 0, 10 and 10. The starts never decrease, which the search in
    // fileAt() needs.
    work.starts[i] = at;
    at += source.stamp(i).size;
  }
  runWorkers(work);
  release(work.starts);
  // A failure takes precedence over a stop that was requested as well.
  if (work.failed.load(std::memory_order_acquire)) {
    return work.failure;
  }
  if (job.stop->load(std::memory_order_acquire)) {
    return ManifestFailure{ManifestOutcome::Stopped, 0, 0};
  }
  for (uint32_t i = 0; i < source.count(); ++i) {
    FileStamp now{};
    // Asks by path, not through a descriptor, so a file replaced under the same name shows up by
    // its inode.
    if (!queryPathStamp(source.path(i), &now)) {
      return ManifestFailure{ManifestOutcome::Unreadable, i, errno};
    }
    if (!sameState(now, source.stamp(i))) {
      return ManifestFailure{ManifestOutcome::Changed, i, 0};
    }
  }
  if (!manifest->seal()) {
    return ManifestFailure{ManifestOutcome::OutOfMemory, 0, 0};
  }
  return ManifestFailure{ManifestOutcome::Done, 0, 0};
}

uint32_t defaultManifestWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = 1;
  // Counts the processors in the affinity mask, not those of the machine: a mask of 2 gives 2
  // workers, one of 16 gives ManifestMaxWorkers. If the call fails, the count stays at 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    processors = CPU_COUNT(&set);
  }
  if (processors < 1) {
    processors = 1;
  }
  return processors < static_cast<int>(ManifestMaxWorkers) ? static_cast<uint32_t>(processors)
                                                           : ManifestMaxWorkers;
}

}  // namespace brantis
