#include "multicast/image_file_set.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "platform/wide_string.h"
#include "support/memory.h"
#include "support/paths.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

constexpr uint32_t SizesGrowStep = 128;
// Room after the base name for a dot and ten digits, or for the default extension.
constexpr uint32_t SuffixRoom = 16;

uint64_t addSaturating(uint64_t left, uint64_t right) {
  return right > UINT64_MAX - left ? UINT64_MAX : left + right;
}

}  // namespace

ImageFileSet::ImageFileSet() : sizes_(SizesGrowStep) {}

ImageFileSet::~ImageFileSet() {
  closeHandle();
  releaseNames();
  releaseReadAhead();
}

void ImageFileSet::releaseNames() {
  release(baseName_);
  release(fileName_);
  release(platformName_);
  release(extension_);
  baseName_ = nullptr;
  fileName_ = nullptr;
  platformName_ = nullptr;
  extension_ = nullptr;
  baseCapacity_ = 0;
  fileNameCapacity_ = 0;
  platformNameCapacity_ = 0;
}

bool ImageFileSet::closeHandle() {
  // The window's bytes belong to the file being closed.
  windowAsked_ = 0;
  windowFilled_ = 0;
  if (handle_ == InvalidFileHandle) {
    return true;
  }
  const bool closed = closeFileHandle(handle_);
  handle_ = InvalidFileHandle;
  return closed;
}

uint32_t ImageFileSet::setFileName(const char16_t* name) {
  // The name may be one of the set's own buffers (the old fileName, say), which are
  // released or overwritten below: work from a copy.
  char16_t* copy = name != nullptr ? duplicateString(name) : nullptr;
  closeHandle();
  sizes_.clear();
  fileIndex_ = 0;
  filePosition_ = 0;
  scanned_ = false;
  release(extension_);
  extension_ = nullptr;
  if (name == nullptr) {
    releaseNames();
    return ImageStatus::Success;
  }
  const uint32_t status = copy != nullptr ? storeName(copy) : ImageStatus::OutOfMemory;
  if (status != ImageStatus::Success) {
    releaseNames();
  }
  release(copy);
  return status;
}

uint32_t ImageFileSet::storeName(const char16_t* name) {
  // Capacities are 32-bit and the UTF-8 length is a 32-bit signed count: a name beyond
  // that cannot be held, like one that finds no memory.
  const size_t length = wideLength(name);
  if (length > (INT32_MAX - SuffixRoom) / 3 - 1) {
    return ImageStatus::OutOfMemory;
  }
  const int32_t platformNeeded = utf8LengthOfUtf16(name, -1) + static_cast<int32_t>(SuffixRoom);
  if (baseCapacity_ < length + 1 || platformNameCapacity_ < platformNeeded) {
    releaseNames();
    baseName_ = static_cast<char16_t*>(allocate(wideBytesFor(length)));
    fileName_ = static_cast<char16_t*>(allocate(wideBytesFor(length + SuffixRoom)));
    platformName_ = static_cast<char*>(allocate(static_cast<size_t>(platformNeeded)));
    if (baseName_ == nullptr || fileName_ == nullptr || platformName_ == nullptr) {
      return ImageStatus::OutOfMemory;
    }
    baseCapacity_ = static_cast<uint32_t>(length + 1);
    fileNameCapacity_ = baseCapacity_ + SuffixRoom;
    platformNameCapacity_ = platformNeeded;
  }
  wideCopy(baseName_, baseCapacity_, name);
  fileName_[0] = 0;
  platformName_[0] = 0;

  const char16_t* found = nullptr;
  if (findExtension(baseName_, &found)) {
    extension_ = duplicateString(found);
    if (extension_ == nullptr) {
      return ImageStatus::OutOfMemory;
    }
    baseName_[found - baseName_] = 0;
  }
  return ImageStatus::Success;
}

void ImageFileSet::composeFileName(uint32_t index) {
  wideCopy(fileName_, fileNameCapacity_, baseName_);
  size_t at = wideLength(fileName_);
  if (index == 0) {
    wideCopy(fileName_ + at, fileNameCapacity_ - at, extension_ != nullptr ? extension_ : DefaultExtension);
    return;
  }
  char16_t digits[10];
  uint32_t digitCount = 0;
  for (uint32_t rest = index; rest != 0; rest /= 10) {
    digits[digitCount++] = static_cast<char16_t>(u'0' + rest % 10);
  }
  fileName_[at++] = u'.';
  while (digitCount != 0) {
    fileName_[at++] = digits[--digitCount];
  }
  fileName_[at] = 0;
}

uint32_t ImageFileSet::recordSize(uint32_t index) {
  if (index < sizes_.count()) {
    return ImageStatus::Success;
  }
  uint64_t size = 0;
  if (!queryFileSize(handle_, &size)) {
    return ImageStatus::FileMissing;
  }
  return sizes_.append(size) ? ImageStatus::Success : ImageStatus::OutOfMemory;
}

uint32_t ImageFileSet::openFile(uint32_t index) {
  if (baseName_ == nullptr) {
    return ImageStatus::NoName;
  }
  if (!closeHandle()) {
    return ImageStatus::CloseFailed;
  }
  filePosition_ = 0;
  composeFileName(index);
  // A file whose predecessors have no recorded size could not be placed in the stream.
  if (index > sizes_.count()) {
    return ImageStatus::FileMissing;
  }
  if (encodeUtf8(platformName_, platformNameCapacity_, fileName_, -1) <= 0) {
    return ImageStatus::FileMissing;
  }
  for (uint32_t attempt = 1;; ++attempt) {
    handle_ = openFileForReading(platformName_);
    if (handle_ != InvalidFileHandle) {
      break;
    }
    if (!pathExists(platformName_) || attempt == OpenAttempts) {
      return ImageStatus::FileMissing;
    }
    sleepMilliseconds(openRetryDelayMilliseconds);
  }
  const uint32_t status = recordSize(index);
  if (status != ImageStatus::Success) {
    closeHandle();
    return status;
  }
  fileIndex_ = index;
  return ImageStatus::Success;
}

uint32_t ImageFileSet::openNextFile() {
  // The size list holds at most UINT32_MAX entries, so an open file's index is below
  // UINT32_MAX and the next index does not wrap.
  ++fileIndex_;
  filePosition_ = 0;
  return openFile(fileIndex_);
}

void ImageFileSet::walkSizes(uint64_t position, uint32_t* index, uint64_t* rest) const {
  uint32_t i = 0;
  uint64_t left = position;
  while (i < sizes_.count() && left >= sizes_[i]) {
    left -= sizes_[i];
    ++i;
  }
  *index = i;
  *rest = left;
}

uint32_t ImageFileSet::seekTo(uint64_t position) {
  uint32_t index = 0;
  uint64_t rest = 0;
  walkSizes(position, &index, &rest);
  // Position fields first, so that a failure leaves tell() at the file boundary reached.
  fileIndex_ = index;
  filePosition_ = 0;
  uint32_t status = openFile(index);
  // Ends at the position's file or at the first file that does not open.
  while (status == ImageStatus::Success) {
    const uint64_t size = sizes_[fileIndex_];
    if (rest < size) {
      filePosition_ = rest;
      return ImageStatus::Success;
    }
    rest -= size;
    status = openNextFile();
  }
  return status;
}

uint32_t ImageFileSet::moveTo(uint64_t position) {
  if (!isOpen()) {
    return ImageStatus::NoFileOpen;
  }
  uint32_t index = 0;
  uint64_t rest = 0;
  walkSizes(position, &index, &rest);
  if (rest == 0 && scanned_ && index == sizes_.count()) {
    // The exact end of the set: a valid place to stand, from which nothing can be read.
    if (fileIndex_ + 1 == index) {
      filePosition_ = sizes_[fileIndex_];
      return ImageStatus::Success;
    }
    if (position != 0 && seekTo(position - 1) == ImageStatus::Success) {
      ++filePosition_;
      return ImageStatus::Success;
    }
  }
  // Below the count, the walk leaves rest inside file `index`.
  if (isOpen() && index == fileIndex_ && index < sizes_.count()) {
    filePosition_ = rest;
    return ImageStatus::Success;
  }
  return seekTo(position);
}

uint64_t ImageFileSet::sumOfSizesBefore(uint32_t index) const {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < index && i < sizes_.count(); ++i) {
    sum = addSaturating(sum, sizes_[i]);
  }
  return sum;
}

uint64_t ImageFileSet::tell() const { return addSaturating(sumOfSizesBefore(fileIndex_), filePosition_); }

uint64_t ImageFileSet::totalSize() const { return sumOfSizesBefore(sizes_.count()); }

ImageReadResult ImageFileSet::read(void* buffer, uint32_t count) {
  ImageReadResult result{ImageStatus::Success, 0};
  if (count == 0) {
    return result;
  }
  if (buffer == nullptr) {
    result.status = ImageStatus::ReadFailed;
    return result;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t remaining = count;
  // Each pass reads one file up to its end; it ends the read or moves on to the next file,
  // so the passes end at the last file of the set at the latest.
  for (;;) {
    bool fileEnded = false;
    while (remaining != 0 && !fileEnded) {
      const uint32_t want = remaining < ReadChunk ? remaining : ReadChunk;
      uint32_t got = 0;
      const bool readOk = readAt(handle_, filePosition_, bytes + result.bytesRead, want, &got);
      const int readError = errno;
      filePosition_ += got;
      result.bytesRead += got;
      remaining -= got;
      if (!readOk) {
        lastReadError_ = readError;
        result.status = ImageStatus::ReadFailed;
        return result;
      }
      fileEnded = got < want;
    }
    if (remaining == 0) {
      return result;
    }
    result.status = openNextFile();
    if (result.status != ImageStatus::Success) {
      return result;
    }
  }
}

bool ImageFileSet::reserveReadAhead(size_t bytes) {
  if (window_ != nullptr && windowCapacity_ == bytes) {
    windowAsked_ = 0;
    windowFilled_ = 0;
    return true;
  }
  releaseReadAhead();
  window_ = static_cast<uint8_t*>(allocate(bytes));
  if (window_ == nullptr) {
    return false;
  }
  windowCapacity_ = bytes;
  return true;
}

void ImageFileSet::releaseReadAhead() {
  release(window_);
  window_ = nullptr;
  windowCapacity_ = 0;
  windowAsked_ = 0;
  windowFilled_ = 0;
}

bool ImageFileSet::windowHolds(uint32_t count) const {
  if (filePosition_ < windowStart_ || filePosition_ - windowStart_ > windowFilled_) {
    return false;
  }
  return count <= windowFilled_ - (filePosition_ - windowStart_);
}

// The fill came back short (end of the file or a failed read) and the position lies in the
// stretch it asked for: a refill from here would stop at the same point, and what happens
// there is for read to meet and report.
bool ImageFileSet::windowFillStoppedBefore() const {
  return windowFilled_ < windowAsked_ && filePosition_ >= windowStart_ &&
         filePosition_ - windowStart_ < windowAsked_;
}

void ImageFileSet::fillWindow() {
  windowStart_ = filePosition_;
  windowAsked_ = windowCapacity_ < UINT32_MAX ? static_cast<uint32_t>(windowCapacity_) : UINT32_MAX;
  windowFilled_ = 0;
  // A failure is not reported here: the window keeps the bytes before it (fewer than were
  // asked for), and the read that reaches the failing point reports it, status and errno,
  // as it would without the window.
  static_cast<void>(readAt(handle_, windowStart_, window_, windowAsked_, &windowFilled_));
}

ImageReadResult ImageFileSet::readAhead(void* buffer, uint32_t count) {
  if (window_ == nullptr || buffer == nullptr || count == 0 || count > windowCapacity_ || !isOpen()) {
    return read(buffer, count);
  }
  if (!windowHolds(count)) {
    if (windowFillStoppedBefore()) {
      return read(buffer, count);
    }
    fillWindow();
    if (!windowHolds(count)) {
      return read(buffer, count);
    }
  }
  std::memcpy(buffer, window_ + (filePosition_ - windowStart_), count);
  filePosition_ += count;
  return ImageReadResult{ImageStatus::Success, count};
}

void ImageFileSet::scan() {
  if (scanned_) {
    return;
  }
  seekTo(UINT64_MAX);
  scanned_ = true;
  seekTo(0);
}

void ImageFileSet::closeFile() {
  if (closeHandle()) {
    filePosition_ = 0;
  }
}

}  // namespace brantis
