// TARGET, the file or block device a receiver restores the image to (Restore) or compares
// with the image (Validate). A regular file is created or overwritten and sized to the image
// (emptied first, so that blocks never written stay holes, or kept for a delta restore); a
// block device must hold it, and is held exclusively for a restore. Stores are runs of
// contiguous pieces at image positions.
#pragma once

#include <sys/uio.h>

#include <cstdint>

namespace brantis {

class BlockVerifier;

enum class TargetMode : uint8_t { Restore, Validate };

// What a restore does with a regular file's old bytes when it opens it.
enum class TargetFill : uint8_t {
  Overwrite,  // sized to the image: every byte of it will be written
  Sparse,     // emptied, then sized to the image: blocks never written stay holes
  Keep,       // left as it is until fitToImage() (a delta restore reads it first)
};

enum class TargetProblem : uint8_t {
  None,
  SizeDiffers,  // Validate: a file of another size, or a device smaller than the image
  TooSmall,     // Restore: a block device (or, kept, a file) smaller than the image
  NotUsable,    // neither a regular file nor a block device
};

class ImageTarget {
 public:
  // The largest run one store takes.
  static constexpr uint32_t MaxStoreBytes = 1u << 20;
  // The most pieces one store takes.
  static constexpr uint32_t MaxStorePieces = 64;

  ImageTarget() = default;
  ~ImageTarget();
  ImageTarget(const ImageTarget&) = delete;
  ImageTarget& operator=(const ImageTarget&) = delete;

  // 0 and *problem None when TARGET is ready; otherwise an error number (open, size, memory;
  // EBUSY for a block device to restore to that is in use) or 0 with the problem named.
  // A file to keep is not created when it is missing (ENOENT).
  int open(const char* path, TargetMode mode, uint64_t imageSize, TargetProblem* problem,
           TargetFill fill = TargetFill::Overwrite);

  // Restore, a kept file: cuts it to the image size. 0 or the error.
  int fitToImage();

  // Restore: bytes [start, end) of TARGET read as zeros from now on: a file gets a hole, a
  // block device zeroes them itself (BLKZEROOUT). Where it cannot, zeros are written here and
  // *local says so. 0 or the error.
  int makeZero(uint64_t start, uint64_t end, bool* local);

  bool isBlockDevice() const { return blockDevice_; }
  // For reading TARGET before Ready; -1 when it is not open.
  int descriptor() const { return descriptor_; }

  // The pieces, contiguous from `position` on (at most MaxStorePieces, MaxStoreBytes
  // together), are written (Restore) or compared with TARGET (Validate; differing or missing
  // bytes count as mismatches). 0, or the error of a failed write or read.
  int store(uint64_t position, const iovec* pieces, uint32_t count);

  // Restore: every store from now on is told to the verifier, which checks the blocks it
  // completes (null: none).
  void verifyWith(BlockVerifier* verifier) { verifier_ = verifier; }

  // Restore: flushes everything to the device. Closes TARGET. 0 or the first error.
  int finish();

  uint64_t targetSize() const { return targetSize_; }
  uint64_t mismatchedBytes() const { return mismatchedBytes_; }
  // Meaningful only when mismatchedBytes() is not 0.
  uint64_t firstMismatch() const { return firstMismatch_; }

 private:
  int write(uint64_t position, const iovec* pieces, uint32_t count);
  int compare(uint64_t position, const iovec* pieces, uint32_t count);
  int writeZeros(uint64_t start, uint64_t end);
  void noteMismatch(uint64_t position, uint64_t bytes);

  int descriptor_ = -1;
  TargetMode mode_ = TargetMode::Restore;
  uint64_t targetSize_ = 0;
  uint64_t imageSize_ = 0;
  bool blockDevice_ = false;
  uint8_t* scratch_ = nullptr;  // Validate: what TARGET holds for one run
  uint64_t mismatchedBytes_ = 0;
  uint64_t firstMismatch_ = 0;
  BlockVerifier* verifier_ = nullptr;
};

}  // namespace brantis
