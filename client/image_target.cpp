/*
 * Writes image data to a file or block device, or compares it with what is there, depending on the
 * mode given to open. After open succeeds, store takes scattered pieces for one position and
 * either writes them, telling the verifier if there is one, or reads the range back and counts
 * differences. Zero ranges bypass store, and finish flushes and closes. System failures come back
 * as errno values, while an unsuitable target or differing content is recorded separately.
 */
#include "client/image_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/block_verifier.h"
#include "platform/memory.h"

namespace brantis {

namespace {

// A block device reports no useful st_size, so its size comes from the ioctl.
int sizeOf(int descriptor, const struct stat& status, uint64_t* size) {
  if (S_ISREG(status.st_mode)) {
    *size = static_cast<uint64_t>(status.st_size);
    return 0;
  }
  uint64_t deviceSize = 0;
  if (ioctl(descriptor, BLKGETSIZE64, &deviceSize) != 0) {
    return errno;
  }
  *size = deviceSize;
  return 0;
}

}  // namespace

ImageTarget::~ImageTarget() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
  release(scratch_);
}

// The outcome has two parts: an errno value as the result, and *problem for a target that opened
// but does not suit. A result of 0 alone does not mean the target is usable. On either kind of
// failure the descriptor may stay open until finish or the destructor closes it.
int ImageTarget::open(const char* path, TargetMode mode, uint64_t imageSize, TargetProblem* problem,
                      TargetFill fill) {
  *problem = TargetProblem::None;
  mode_ = mode;
  imageSize_ = imageSize;
  // Offsets are passed as signed off_t, so a larger size could not be addressed.
  if (imageSize > static_cast<uint64_t>(INT64_MAX)) {
    return EFBIG;
  }
  if (mode == TargetMode::Restore) {
    // Exclusively, so that a block device that is mounted (or one of whose partitions is), or
    // that another program or the kernel has claimed, fails here with EBUSY, before Ready;
    // the claim lasts as long as this descriptor, which the writer uses. Read and write, so
    // that written blocks can be read back for their check. A file that is not
    // there yet is created (O_EXCL without O_CREAT means nothing for a regular file), unless
    // it is to be kept: there is nothing to keep.
    descriptor_ = ::open(path, O_RDWR | O_EXCL | O_CLOEXEC);
    if (descriptor_ < 0 && errno == ENOENT && fill != TargetFill::Keep) {
      // O_EXCL is left out here: beside O_CREAT it would refuse a file that appeared since the
      // first attempt.
      descriptor_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
  } else {
    descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC);
  }
  if (descriptor_ < 0) {
    return errno;
  }
  struct stat status;
  if (fstat(descriptor_, &status) != 0) {
    return errno;
  }
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
    *problem = TargetProblem::NotUsable;
    return 0;
  }
  blockDevice_ = S_ISBLK(status.st_mode);
  const int sizeError = sizeOf(descriptor_, status, &targetSize_);
  if (sizeError != 0) {
    return sizeError;
  }
  if (mode == TargetMode::Restore) {
    if (S_ISREG(status.st_mode) && fill == TargetFill::Keep) {
      if (targetSize_ < imageSize) {
        *problem = TargetProblem::TooSmall;
      }
    } else if (S_ISREG(status.st_mode)) {
      // Cutting to 0 first drops the old content, so the regrown file is one hole that reads as
      // zeros. Without that step, old bytes below imageSize survive.
      if ((fill == TargetFill::Sparse && ftruncate(descriptor_, 0) != 0) ||
          ftruncate(descriptor_, static_cast<off_t>(imageSize)) != 0) {
        return errno;
      }
      targetSize_ = imageSize;
    } else if (targetSize_ < imageSize) {
      *problem = TargetProblem::TooSmall;
    }
    return 0;
  }
  // A file must match the image size exactly; a device may be larger, and the bytes past the image
  // are not compared.
  if (S_ISREG(status.st_mode) ? targetSize_ != imageSize : targetSize_ < imageSize) {
    *problem = TargetProblem::SizeDiffers;
    return 0;
  }
  posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
  scratch_ = static_cast<uint8_t*>(allocate(MaxStoreBytes));
  return scratch_ == nullptr ? ENOMEM : 0;
}

int ImageTarget::store(uint64_t position, const iovec* pieces, uint32_t count) {
  if (descriptor_ < 0 || count == 0 || count > MaxStorePieces) {
    return descriptor_ < 0 ? EBADF : (count == 0 ? 0 : EINVAL);
  }
  if (mode_ == TargetMode::Validate) {
    return compare(position, pieces, count);
  }
  const int error = write(position, pieces, count);
  // The verifier hears of a range only after all of it was written, and gets the descriptor and
  // range rather than the bytes.
  if (error != 0 || verifier_ == nullptr) {
    return error;
  }
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    length += pieces[i].iov_len;
  }
  return verifier_->noteStored(descriptor_, position, length);
}

// Works on a copy of the pieces because a short write changes them, so the caller's array stays
// intact. `count` must not exceed MaxStorePieces, which store has checked.
int ImageTarget::write(uint64_t position, const iovec* pieces, uint32_t count) {
  iovec left[MaxStorePieces];
  std::memcpy(left, pieces, sizeof(iovec) * count);
  uint32_t first = 0;
  while (first < count) {
    const ssize_t written =
        pwritev(descriptor_, left + first, static_cast<int>(count - first), static_cast<off_t>(position));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // No progress without an error would otherwise repeat this loop forever.
    if (written == 0) {
      return EIO;
    }
    position += static_cast<uint64_t>(written);
    // Skip what a short write took, so the next call goes on exactly there.
    size_t taken = static_cast<size_t>(written);
    // For pieces of 100, 200 and 300 bytes and 250 written, the first is skipped and the second
    // goes on 150 bytes in with 50 left.
    while (first < count && taken >= left[first].iov_len) {
      taken -= left[first].iov_len;
      ++first;
    }
    if (first < count) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + taken;
      left[first].iov_len -= taken;
    }
  }
  return 0;
}

// Returns 0 even when bytes differ; differences go to noteMismatch, and only a failed read or an
// oversized request gives an error.
int ImageTarget::compare(uint64_t position, const iovec* pieces, uint32_t count) {
  size_t total = 0;
  for (uint32_t index = 0; index < count; ++index) {
    total += pieces[index].iov_len;
  }
  if (total > MaxStoreBytes) {
    return EINVAL;
  }
  size_t have = 0;
  while (have < total) {
    const ssize_t got =
        pread(descriptor_, scratch_ + have, total - have, static_cast<off_t>(position + have));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // The target ended early; the bytes that could not be read are counted as mismatched below.
    if (got == 0) {
      break;
    }
    have += static_cast<size_t>(got);
  }
  size_t offset = 0;
  for (uint32_t index = 0; index < count; ++index) {
    const size_t length = pieces[index].iov_len;
    // With two 100-byte pieces and 130 bytes read, the second piece has 30 comparable bytes and
    // its other 70 count as mismatched.
    const size_t comparable = offset >= have ? 0 : (have - offset < length ? have - offset : length);
    const auto* expected = static_cast<const uint8_t*>(pieces[index].iov_base);
    if (std::memcmp(expected, scratch_ + offset, comparable) != 0) {
      for (size_t byte = 0; byte < comparable; ++byte) {
        if (expected[byte] != scratch_[offset + byte]) {
          noteMismatch(position + offset + byte, 1);
        }
      }
    }
    if (comparable < length) {
      noteMismatch(position + offset + comparable, length - comparable);
    }
    offset += length;
  }
  return 0;
}

int ImageTarget::fitToImage() {
  if (blockDevice_ || targetSize_ == imageSize_) {
    return 0;
  }
  if (ftruncate(descriptor_, static_cast<off_t>(imageSize_)) != 0) {
    return errno;
  }
  targetSize_ = imageSize_;
  return 0;
}

// Asks the file system or device to zero the range, which spares sending the zeros. *local is set
// when that request was turned down as unsupported and the zeros are written from here instead.
int ImageTarget::makeZero(uint64_t start, uint64_t end, bool* local) {
  *local = false;
  if (start >= end) {
    return 0;
  }
  if (!blockDevice_) {
    if (fallocate(descriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(end - start)) == 0) {
      return 0;
    }
    if (errno != EOPNOTSUPP) {
      return errno;
    }
    *local = true;
    return writeZeros(start, end);
  }
  // The device zeroes whole sectors; a tail shorter than one is written here.
  constexpr uint64_t Sector = 512;
  // For start 1024 and end 2600, three whole sectors reach 2560 and the last 40 bytes are left to
  // writeZeros.
  const uint64_t sectorEnd = start + (end - start) / Sector * Sector;
  if (start % Sector == 0 && sectorEnd > start) {
    // BLKZEROOUT takes a start and a length, not an end.
    uint64_t range[2] = {start, sectorEnd - start};
    if (ioctl(descriptor_, BLKZEROOUT, range) == 0) {
      return writeZeros(sectorEnd, end);
    }
    if (errno != EOPNOTSUPP && errno != EINVAL) {
      return errno;
    }
    *local = true;
  }
  return writeZeros(start, end);
}

// Calls write directly, so the verifier is not told of these ranges. An empty range returns before
// any memory is taken, as when makeZero has no tail left.
int ImageTarget::writeZeros(uint64_t start, uint64_t end) {
  if (start >= end) {
    return 0;
  }
  constexpr uint64_t Chunk = MaxStoreBytes;
  auto* zeros = static_cast<uint8_t*>(allocate(Chunk));
  if (zeros == nullptr) {
    return ENOMEM;
  }
  std::memset(zeros, 0, Chunk);
  int error = 0;
  for (uint64_t at = start; at < end && error == 0;) {
    const uint64_t length = end - at < Chunk ? end - at : Chunk;
    iovec piece{zeros, static_cast<size_t>(length)};
    error = write(at, &piece, 1);
    at += length;
  }
  release(zeros);
  return error;
}

void ImageTarget::noteMismatch(uint64_t position, uint64_t bytes) {
  // Stores may come in any order, so the lowest position is kept; a count of 0 means
  // firstMismatch_ holds nothing yet.
  if (mismatchedBytes_ == 0 || position < firstMismatch_) {
    firstMismatch_ = position;
  }
  mismatchedBytes_ += bytes;
}

// The descriptor is closed even if the flush fails, and the first error is the one returned.
// Setting it to -1 keeps the destructor from closing it again, makes a second call return 0, and
// makes a later store fail with EBADF.
int ImageTarget::finish() {
  if (descriptor_ < 0) {
    return 0;
  }
  int error = 0;
  if (mode_ == TargetMode::Restore && fsync(descriptor_) != 0) {
    error = errno;
  }
  if (::close(descriptor_) != 0 && error == 0) {
    error = errno;
  }
  descriptor_ = -1;
  return error;
}

}  // namespace brantis
