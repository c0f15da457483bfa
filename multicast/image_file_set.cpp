#include "multicast/image_file_set.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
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

ImageFileSet::ImageFileSet() : records_(SizesGrowStep) {}

ImageFileSet::~ImageFileSet() {
  closeHandle();
  releaseNames();
  releaseReadAhead();
}

void ImageFileSet::releaseNames() {
  release(baseName_);
  release(fileName_);
  release(platformName_);
  release(problemName_);
  release(scratchName_);
  release(extension_);
  baseName_ = nullptr;
  fileName_ = nullptr;
  platformName_ = nullptr;
  problemName_ = nullptr;
  scratchName_ = nullptr;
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

Result ImageFileSet::setFileName(const char16_t* name) {
  // The name may be one of the set's own buffers (the old fileName, say), which are
  // released or overwritten below: work from a copy.
  char16_t* copy = name != nullptr ? duplicateString(name) : nullptr;
  forgetFiles();
  // The watch and what was found belong to the old name's files.
  watch_.close();
  watching_ = false;
  watchError_ = 0;
  release(extension_);
  extension_ = nullptr;
  if (name == nullptr) {
    releaseNames();
    return Result::Success;
  }
  const Result status = copy != nullptr ? storeName(copy) : Result::OutOfMemory;
  if (status != Result::Success) {
    releaseNames();
  }
  release(copy);
  return status;
}

Result ImageFileSet::storeName(const char16_t* name) {
  // Capacities are 32-bit and the UTF-8 length is a 32-bit signed count: a name beyond
  // that cannot be held, like one that finds no memory.
  const size_t length = wideLength(name);
  if (length > (INT32_MAX - SuffixRoom) / 3 - 1) {
    return Result::OutOfMemory;
  }
  const int32_t platformNeeded = utf8LengthOfUtf16(name, -1) + static_cast<int32_t>(SuffixRoom);
  if (baseCapacity_ < length + 1 || platformNameCapacity_ < platformNeeded) {
    releaseNames();
    baseName_ = static_cast<char16_t*>(allocate(wideBytesFor(length)));
    fileName_ = static_cast<char16_t*>(allocate(wideBytesFor(length + SuffixRoom)));
    problemName_ = static_cast<char16_t*>(allocate(wideBytesFor(length + SuffixRoom)));
    platformName_ = static_cast<char*>(allocate(static_cast<size_t>(platformNeeded)));
    scratchName_ = static_cast<char*>(allocate(static_cast<size_t>(platformNeeded)));
    if (baseName_ == nullptr || fileName_ == nullptr || problemName_ == nullptr || platformName_ == nullptr ||
        scratchName_ == nullptr) {
      return Result::OutOfMemory;
    }
    baseCapacity_ = static_cast<uint32_t>(length + 1);
    fileNameCapacity_ = baseCapacity_ + SuffixRoom;
    platformNameCapacity_ = platformNeeded;
  }
  wideCopy(baseName_, baseCapacity_, name);
  fileName_[0] = 0;
  problemName_[0] = 0;
  platformName_[0] = 0;
  scratchName_[0] = 0;

  const char16_t* found = nullptr;
  if (findExtension(baseName_, &found)) {
    extension_ = duplicateString(found);
    if (extension_ == nullptr) {
      return Result::OutOfMemory;
    }
    baseName_[found - baseName_] = 0;
  }
  return Result::Success;
}

void ImageFileSet::composeFileName(uint32_t index, char16_t* into) const {
  wideCopy(into, fileNameCapacity_, baseName_);
  size_t at = wideLength(into);
  if (index == 0) {
    wideCopy(into + at, fileNameCapacity_ - at, extension_ != nullptr ? extension_ : DefaultExtension);
    return;
  }
  char16_t digits[10];
  uint32_t digitCount = 0;
  for (uint32_t rest = index; rest != 0; rest /= 10) {
    digits[digitCount++] = static_cast<char16_t>(u'0' + rest % 10);
  }
  into[at++] = u'.';
  while (digitCount != 0) {
    into[at++] = digits[--digitCount];
  }
  into[at] = 0;
}

void ImageFileSet::nameOfFile(uint32_t index, char16_t* into, uint32_t capacity) const {
  if (capacity == 0) {
    return;
  }
  into[0] = 0;
  char16_t* whole =
      baseName_ != nullptr ? static_cast<char16_t*>(allocate(wideBytesFor(fileNameCapacity_))) : nullptr;
  if (whole != nullptr) {
    composeFileName(index, whole);
    wideCopy(into, capacity, whole);
  }
  release(whole);
}

void ImageFileSet::forgetProblems() {
  changed_ = false;
  problem_ = ImageProblem::None;
  if (problemName_ != nullptr) {
    problemName_[0] = 0;
  }
}

void ImageFileSet::noteUnreadable(int error) {
  lastOpenError_ = error;
  if (!changed_) {
    problem_ = ImageProblem::Unreadable;
    wideCopy(problemName_, fileNameCapacity_, fileName_);
  }
}

Result ImageFileSet::noteChange(uint32_t index, ImageProblem problem) {
  if (!changed_) {
    changed_ = true;
    problem_ = problem;
    if (index < records_.count()) {
      composeFileName(index, problemName_);
    } else {
      wideCopy(problemName_, fileNameCapacity_, fileName_);
    }
  }
  return Result::ImageChanged;
}

ImageProblem ImageFileSet::compareWithRecord(uint32_t index, const FileStamp* now) {
  if (now == nullptr || now->links == 0) {
    return ImageProblem::Deleted;
  }
  FileRecord& then = records_[index];
  if (now->device != then.device || now->inode != then.inode) {
    return ImageProblem::Moved;
  }
  if (now->size < then.size) {
    return ImageProblem::CutShort;
  }
  if (now->size != then.size || now->modifiedSeconds != then.modifiedSeconds ||
      now->modifiedNanoseconds != then.modifiedNanoseconds) {
    return ImageProblem::Written;
  }
  if (now->changedSeconds == then.changedSeconds && now->changedNanoseconds == then.changedNanoseconds) {
    return ImageProblem::None;
  }
  if (now->mode == then.mode && now->owner == then.owner && now->group == then.group &&
      now->links == then.links) {
    return ImageProblem::TimesSet;
  }
  // New permissions, owner or links account for the moved change time: the file's bytes
  // are as they were, and from here on its times are compared with those it has now.
  then.changedSeconds = now->changedSeconds;
  then.changedNanoseconds = now->changedNanoseconds;
  then.mode = now->mode;
  then.owner = now->owner;
  then.group = now->group;
  then.links = now->links;
  return ImageProblem::None;
}

// What the name of file `index` leads to now, compared with its record. A name that cannot
// be looked at for another reason than its absence says nothing either way.
ImageProblem ImageFileSet::compareByName(uint32_t index) {
  char16_t* wide = static_cast<char16_t*>(allocate(wideBytesFor(fileNameCapacity_)));
  if (wide == nullptr) {
    return ImageProblem::None;
  }
  composeFileName(index, wide);
  const bool encoded = encodeUtf8(scratchName_, platformNameCapacity_, wide, -1) > 0;
  release(wide);
  if (!encoded) {
    return ImageProblem::None;
  }
  FileStamp now{};
  if (!queryPathStamp(scratchName_, &now)) {
    return isAbsentError(errno) ? ImageProblem::Deleted : ImageProblem::None;
  }
  return compareWithRecord(index, &now);
}

// Takes what the watch saw, then compares the open file's stamp with its record; a change
// becomes the sticky ImageChanged. The stamp catches what raises no event (a write through a
// shared mapping, with or without its modification time put back), and stands in for a
// watch the system did not give.
Result ImageFileSet::lookForChanges() {
  if (changed_) {
    return Result::ImageChanged;
  }
  if (!watching_) {
    return Result::Success;
  }
  // Each change names one armed file and is given once: the look ends after every file.
  ImageWatchChange change{};
  for (uint32_t look = 0; look <= records_.count() && watch_.takeChange(&change); ++look) {
    if (change.index == UINT32_MAX) {
      return noteChange(UINT32_MAX, ImageProblem::EventsLost);
    }
    if (change.index >= records_.count()) {
      continue;
    }
    if ((change.kinds & (FileDeleted | FileWatchRemoved)) != 0) {
      return noteChange(change.index, ImageProblem::Deleted);
    }
    if ((change.kinds & FileMoved) != 0) {
      return noteChange(change.index, ImageProblem::Moved);
    }
    // A write is a change even where the clock's grain hides it; attributes alone (permissions,
    // a writer that closed without writing) only when the file itself differs.
    ImageProblem problem = compareByName(change.index);
    if (problem == ImageProblem::None && (change.kinds & FileWritten) != 0) {
      problem = ImageProblem::Written;
    }
    if (problem != ImageProblem::None) {
      return noteChange(change.index, problem);
    }
  }
  // After the events, which tell a file replaced under its name from one deleted.
  FileStamp now{};
  if (isOpen() && fileIndex_ < records_.count() && queryFileStamp(handle_, &now)) {
    const ImageProblem problem = compareWithRecord(fileIndex_, &now);
    if (problem != ImageProblem::None) {
      return noteChange(fileIndex_, problem);
    }
  }
  return Result::Success;
}

Result ImageFileSet::checkUnchanged() {
  const Result status = lookForChanges();
  if (status != Result::Success) {
    return status;
  }
  for (uint32_t i = 0; i < records_.count(); ++i) {
    const ImageProblem problem = compareByName(i);
    if (problem != ImageProblem::None) {
      return noteChange(i, problem);
    }
  }
  return Result::Success;
}

bool ImageFileSet::watchForChanges() {
  if (!watching_) {
    watching_ = true;
    watchError_ = 0;
    if (!watch_.open()) {
      watchError_ = errno != 0 ? errno : EINVAL;
    } else if (isOpen() && fileIndex_ < records_.count() &&
               encodeUtf8(platformName_, platformNameCapacity_, fileName_, -1) > 0) {
      armWatch(fileIndex_);
    }
  }
  return watchError_ == 0;
}

Result ImageFileSet::recordOrCompare(uint32_t index) {
  FileStamp stamp{};
  if (!queryFileStamp(handle_, &stamp)) {
    noteUnreadable(errno);
    return Result::FileUnreadable;
  }
  if (index < records_.count()) {
    const ImageProblem problem = compareWithRecord(index, &stamp);
    return problem == ImageProblem::None ? Result::Success : noteChange(index, problem);
  }
  return records_.append(stamp) ? Result::Success : Result::OutOfMemory;
}

// Arms the watch on the file just opened, and makes sure the name still leads to it: a file
// put in its place between the open and the arming would be watched instead of the one read.
void ImageFileSet::armWatch(uint32_t index) {
  if (!watching_ || watchError_ != 0 || watch_.isArmed(index)) {
    return;
  }
  if (!watch_.arm(index, platformName_)) {
    watchError_ = errno != 0 ? errno : EINVAL;
    return;
  }
  FileStamp named{};
  if (!queryPathStamp(platformName_, &named) || compareWithRecord(index, &named) != ImageProblem::None) {
    noteChange(index, ImageProblem::Moved);
  }
}

Result ImageFileSet::openHandle() {
  for (uint32_t attempt = 1;; ++attempt) {
    handle_ = openForReading(platformName_);
    if (handle_ != InvalidFileHandle) {
      return Result::Success;
    }
    const int error = errno;
    if (isAbsentError(error)) {
      lastOpenError_ = error;
      return Result::FileMissing;
    }
    if (!isTransientOpenError(error) || attempt == OpenAttempts) {
      noteUnreadable(error);
      return Result::FileUnreadable;
    }
    sleepMilliseconds(openRetryDelayMilliseconds);
  }
}

Result ImageFileSet::openFile(uint32_t index) {
  if (baseName_ == nullptr) {
    return Result::NoName;
  }
  if (!closeHandle()) {
    return Result::CloseFailed;
  }
  filePosition_ = 0;
  composeFileName(index, fileName_);
  if (changed_) {
    return Result::ImageChanged;
  }
  // A file whose predecessors have no recorded size could not be placed in the stream; a
  // scan that ended at an absent file has found where the set ends.
  if (index > records_.count() ||
      (scanned_ && scanEnd_ == Result::FileMissing && index == records_.count())) {
    return Result::FileMissing;
  }
  if (encodeUtf8(platformName_, platformNameCapacity_, fileName_, -1) <= 0) {
    return Result::FileMissing;
  }
  Result status = openHandle();
  if (status == Result::Success) {
    status = recordOrCompare(index);
  }
  if (status == Result::Success) {
    armWatch(index);
    status = changed_ ? Result::ImageChanged : Result::Success;
  }
  if (status != Result::Success) {
    closeHandle();
    return status;
  }
  fileIndex_ = index;
  return Result::Success;
}

Result ImageFileSet::openNextFile() {
  // The size list holds at most UINT32_MAX entries, so an open file's index is below
  // UINT32_MAX and the next index does not wrap.
  ++fileIndex_;
  filePosition_ = 0;
  return openFile(fileIndex_);
}

void ImageFileSet::walkSizes(uint64_t position, uint32_t* index, uint64_t* rest) const {
  uint32_t i = 0;
  uint64_t left = position;
  while (i < records_.count() && left >= records_[i].size) {
    left -= records_[i].size;
    ++i;
  }
  *index = i;
  *rest = left;
}

Result ImageFileSet::seekTo(uint64_t position) {
  uint32_t index = 0;
  uint64_t rest = 0;
  walkSizes(position, &index, &rest);
  // Position fields first, so that a failure leaves tell() at the file boundary reached.
  fileIndex_ = index;
  filePosition_ = 0;
  Result status = openFile(index);
  // Ends at the position's file or at the first file that does not open.
  while (status == Result::Success) {
    const uint64_t size = records_[fileIndex_].size;
    if (rest < size) {
      filePosition_ = rest;
      return Result::Success;
    }
    rest -= size;
    status = openNextFile();
  }
  return status;
}

Result ImageFileSet::moveTo(uint64_t position) {
  if (!isOpen()) {
    return Result::NoFileOpen;
  }
  uint32_t index = 0;
  uint64_t rest = 0;
  walkSizes(position, &index, &rest);
  if (rest == 0 && scanned_ && index == records_.count()) {
    // The exact end of the set: a valid place to stand, from which nothing can be read.
    if (fileIndex_ + 1 == index) {
      filePosition_ = records_[fileIndex_].size;
      return Result::Success;
    }
    if (position != 0 && seekTo(position - 1) == Result::Success) {
      ++filePosition_;
      return Result::Success;
    }
  }
  // Below the count, the walk leaves rest inside file `index`.
  if (isOpen() && index == fileIndex_ && index < records_.count()) {
    filePosition_ = rest;
    return Result::Success;
  }
  return seekTo(position);
}

uint64_t ImageFileSet::sumOfSizesBefore(uint32_t index) const {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < index && i < records_.count(); ++i) {
    sum = addSaturating(sum, records_[i].size);
  }
  return sum;
}

uint64_t ImageFileSet::tell() const { return addSaturating(sumOfSizesBefore(fileIndex_), filePosition_); }

uint64_t ImageFileSet::totalSize() const { return sumOfSizesBefore(records_.count()); }

ImageReadResult ImageFileSet::read(void* buffer, uint32_t count) {
  ImageReadResult result = readFiles(buffer, count);
  // After the bytes: a write that ended before they were read is in the watch by now.
  const Result looked = lookForChanges();
  if (looked != Result::Success) {
    result.status = looked;
  }
  return result;
}

ImageReadResult ImageFileSet::readFiles(void* buffer, uint32_t count) {
  ImageReadResult result{Result::Success, 0};
  if (count == 0) {
    return result;
  }
  if (buffer == nullptr) {
    result.status = Result::ReadFailed;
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
        result.status = Result::ReadFailed;
        return result;
      }
      fileEnded = got < want;
    }
    if (remaining == 0) {
      return result;
    }
    // The file ended before the size it had when it was opened: it was cut short meanwhile.
    if (fileIndex_ < records_.count() && filePosition_ < records_[fileIndex_].size) {
      result.status = noteChange(fileIndex_, ImageProblem::CutShort);
      return result;
    }
    result.status = openNextFile();
    if (result.status != Result::Success) {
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

Result ImageFileSet::fillWindow() {
  windowStart_ = filePosition_;
  windowAsked_ = windowCapacity_ < UINT32_MAX ? static_cast<uint32_t>(windowCapacity_) : UINT32_MAX;
  windowFilled_ = 0;
  // A failure is not reported here: the window keeps the bytes before it (fewer than were
  // asked for), and the read that reaches the failing point reports it, status and errno,
  // as it would without the window.
  static_cast<void>(readAt(handle_, windowStart_, window_, windowAsked_, &windowFilled_));
  // Each refill looks at the watch, so that a change stops the sending within a window's bytes.
  const Result looked = lookForChanges();
  if (looked != Result::Success) {
    windowAsked_ = 0;
    windowFilled_ = 0;
  }
  return looked;
}

ImageReadResult ImageFileSet::readAhead(void* buffer, uint32_t count) {
  if (window_ == nullptr || buffer == nullptr || count == 0 || count > windowCapacity_ || !isOpen()) {
    return read(buffer, count);
  }
  if (!windowHolds(count)) {
    if (windowFillStoppedBefore()) {
      return read(buffer, count);
    }
    const Result looked = fillWindow();
    if (looked != Result::Success) {
      return ImageReadResult{looked, 0};
    }
    if (!windowHolds(count)) {
      return read(buffer, count);
    }
  }
  std::memcpy(buffer, window_ + (filePosition_ - windowStart_), count);
  filePosition_ += count;
  return ImageReadResult{Result::Success, count};
}

void ImageFileSet::scan() {
  if (scanned_) {
    return;
  }
  scanEnd_ = seekTo(UINT64_MAX);
  scanned_ = true;
  seekTo(0);
}

void ImageFileSet::forgetFiles() {
  closeHandle();
  records_.clear();
  fileIndex_ = 0;
  filePosition_ = 0;
  scanned_ = false;
  scanEnd_ = Result::Success;
  forgetProblems();
}

Result ImageFileSet::rescan() {
  forgetFiles();
  // The files are watched anew as the scan opens them.
  if (watching_) {
    watch_.close();
    watching_ = false;
    watchForChanges();
  }
  const Result end = seekTo(UINT64_MAX);
  scanEnd_ = end;
  scanned_ = true;
  if (end != Result::FileMissing) {
    return end;
  }
  const Result first = seekTo(0);
  return first == Result::FileMissing ? Result::Success : first;
}

void ImageFileSet::closeFile() {
  if (closeHandle()) {
    filePosition_ = 0;
  }
}

}  // namespace brantis
