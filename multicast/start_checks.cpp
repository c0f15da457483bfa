#include "multicast/start_checks.h"

#include <cerrno>

#include "multicast/image_file_set.h"
#include "platform/memory.h"
#include "protocol/datagrams.h"
#include "support/format_bounded.h"

namespace brantis {

void describeOpenError(int error, char16_t* into, uint32_t capacity) {
  switch (error) {
    case EACCES:
    case EPERM:
      formatBounded(into, capacity, u"no permission to read it");
      return;
    case EISDIR:
      formatBounded(into, capacity, u"it is a folder");
      return;
    case EINVAL:
      formatBounded(into, capacity, u"it is neither a file nor a block device");
      return;
    default:
      formatBounded(into, capacity, u"error %d", error);
      return;
  }
}

const char16_t* describeChange(ImageProblem problem) {
  switch (problem) {
    case ImageProblem::CutShort:
      return u"it was cut short";
    case ImageProblem::Deleted:
      return u"it was deleted";
    case ImageProblem::Moved:
      return u"it was moved or replaced";
    case ImageProblem::EventsLost:
      return u"too many changes to follow";
    default:
      return u"it was written to";
  }
}

StartCheck checkPacketSize(uint32_t packetSize, char16_t* reason, uint32_t capacity) {
  if (packetSize >= MinPacketSize && packetSize <= MaxPacketSize) {
    return StartCheck::Passed;
  }
  // Shown signed: a negative size from the command line reads as it was typed.
  formatBounded(
      reason, capacity,
      u"Packet size %d cannot be used: a datagram holds the %u-byte position and at least one image "
      u"byte (%u bytes), and at most %u bytes, the largest UDP payload over IPv4.",
      static_cast<int32_t>(packetSize), DataHeaderSize, MinPacketSize, MaxPacketSize);
  return StartCheck::PacketSizeUnusable;
}

StartCheck checkImageSet(ImageFileSet& files, bool rescan, char16_t* reason, uint32_t capacity) {
  // The watch is armed on each file as the scan opens it, so that a change from here on is seen.
  files.watchForChanges();
  const Result status = rescan ? files.rescan() : files.checkUnchanged();
  char16_t cause[64];
  switch (status) {
    case Result::Success:
      break;
    case Result::FileUnreadable:
      describeOpenError(files.lastOpenError(), cause, sizeof cause / sizeof cause[0]);
      formatBounded(reason, capacity, u"Image file %s cannot be read (%s).", files.problemFileName(), cause);
      return StartCheck::ImageUnreadable;
    case Result::ImageChanged:
      formatBounded(reason, capacity, u"Image file %s changed while it was being checked (%s).",
                    files.problemFileName(), describeChange(files.problem()));
      return StartCheck::ImageChanged;
    default:
      formatBounded(reason, capacity, u"Image %s could not be scanned (status %u).",
                    files.fileName() != nullptr ? files.fileName() : u"", codeOf(status));
      return StartCheck::ImageNotScanned;
  }
  char16_t* first = static_cast<char16_t*>(allocate(wideBytesFor(capacity)));
  if (first == nullptr) {
    formatBounded(reason, capacity, u"Out of memory while checking the image.");
    return StartCheck::ImageNotScanned;
  }
  files.nameOfFile(0, first, capacity);
  StartCheck result = StartCheck::Passed;
  if (files.fileCount() == 0) {
    formatBounded(reason, capacity, u"Image file %s not found: nothing to image.", first);
    result = StartCheck::ImageNotFound;
  } else if (files.totalSize() == 0) {
    formatBounded(reason, capacity, u"Image %s holds no bytes: nothing to image.", first);
    result = StartCheck::ImageEmpty;
  }
  release(first);
  return result;
}

}  // namespace brantis
