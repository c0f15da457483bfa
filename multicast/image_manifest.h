// The image manifest: for every 1 MiB block of the image stream (the last one shorter) its
// SHA-256 and whether it holds only zeros, and the image digest over them all. Computed by a
// few worker threads, each reading the files with descriptors of its own, so that the
// multicast thread's reads through the image file set never wait for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/file.h"
#include "platform/thread_annotations.h"
#include "protocol/manifest_messages.h"
#include "protocol/sha256_digest.h"

namespace brantis {

class ImageFileSet;

constexpr uint64_t ManifestBlockSize = ManifestWireBlockSize;
// The most files and workers a manifest deals with.
constexpr uint32_t ManifestMaxFiles = 4096;
constexpr uint32_t ManifestMaxWorkers = 4;

// The files of one image in stream order, each with the stamp it had when the manifest began.
class ManifestSource {
 public:
  ManifestSource() = default;
  ~ManifestSource();
  ManifestSource(const ManifestSource&) = delete;
  ManifestSource& operator=(const ManifestSource&) = delete;

  // Takes the names of the set's files (the caller holds the set's lock) and stamps each.
  // False when memory runs out, a file cannot be stamped (unreadableFile() says which) or the
  // set has more than ManifestMaxFiles files.
  bool gather(const ImageFileSet& files) REQUIRES(files);
  // The same from UTF-8 paths.
  bool gatherPaths(const char* const* paths, uint32_t count);
  void clear();

  uint32_t count() const { return count_; }
  const char* path(uint32_t index) const { return paths_[index]; }
  const FileStamp& stamp(uint32_t index) const { return stamps_[index]; }
  uint64_t totalSize() const;
  // Any file a block device: its stamp does not follow its contents.
  bool hasBlockDevice() const;
  // True when the set has more than ManifestMaxFiles files.
  bool tooManyFiles() const { return tooMany_; }
  const char* unreadableFile() const { return unreadable_ != nullptr ? unreadable_ : ""; }
  int unreadableError() const { return unreadableError_; }

 private:
  bool add(const char* path);

  char** paths_ = nullptr;
  FileStamp* stamps_ = nullptr;
  uint32_t count_ = 0;
  const char* unreadable_ = nullptr;
  int unreadableError_ = 0;
  bool tooMany_ = false;
};

class ImageManifest {
 public:
  ImageManifest() = default;
  ~ImageManifest();
  ImageManifest(const ImageManifest&) = delete;
  ImageManifest& operator=(const ImageManifest&) = delete;

  // Room for the blocks of an image of this size, all digests zeroed. False: out of memory.
  bool reset(uint64_t imageSize);
  // The image digest from the block digests: SHA-256 of "BRMANIF1", the block size and the
  // image size (64-bit little-endian), then every block's digest in order.
  bool seal();

  uint64_t imageSize() const { return imageSize_; }
  uint64_t blockCount() const { return blockCount_; }
  uint64_t zeroBlockCount() const;
  Sha256* blockDigests() { return digests_; }
  const Sha256* blockDigests() const { return digests_; }
  uint8_t* zeroFlags() { return zeros_; }
  const uint8_t* zeroFlags() const { return zeros_; }
  const Sha256& imageDigest() const { return imageDigest_; }

 private:
  uint64_t imageSize_ = 0;
  uint64_t blockCount_ = 0;
  Sha256* digests_ = nullptr;
  uint8_t* zeros_ = nullptr;  // 1 for a block of zeros only
  Sha256 imageDigest_{};
};

enum class ManifestOutcome : uint32_t {
  Done,
  Stopped,  // the stop word was set
  OutOfMemory,
  Unreadable,  // a file could not be opened or read (failedFile, error)
  Changed,     // a file's stamp moved while it was hashed (failedFile)
};

struct ManifestFailure {
  ManifestOutcome outcome;
  uint32_t failedFile;  // index into the source
  int error;            // errno for Unreadable
};

// Told from the thread that called computeManifest, about every 20 ms while the workers run.
using ManifestProgress = void (*)(void* context, uint64_t blocksDone, uint64_t blockCount);

struct ManifestJob {
  const ManifestSource* source;
  uint32_t workers;               // 1 to ManifestMaxWorkers
  const std::atomic<bool>* stop;  // polled before every block
  ManifestProgress progress;      // may be null
  void* progressContext;
};

// Fills the manifest of the source's files. Holes (SEEK_DATA/SEEK_HOLE where the file system
// tells them) are not read; every block read is checked for zeros. Done only when every file
// still has the stamp it had at the start, so that the manifest belongs to that state.
ManifestFailure computeManifest(const ManifestJob& job, ImageManifest* manifest);

// min(ManifestMaxWorkers, the processors this process may use), at least 1.
uint32_t defaultManifestWorkers();

}  // namespace brantis
