/*
 * Checks packet size, image files, ports and addresses, and words each refusal for the operator.
 * Two styles of result are used: the check functions return a StartCheck and write one reason into
 * the caller's buffer, while the note functions add entries to a findings list. checkImageSet has
 * to come before noteImageGap, which reads the file count and total size that the scan left in the
 * set. Both image functions work on the caller's set and keep no state of their own.
 */
#include "multicast/start_checks.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "multicast/image_file_set.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/network_facts.h"
#include "platform/wide_string.h"
#include "protocol/datagrams.h"
#include "support/format_bounded.h"
#include "support/shell_word.h"
#include "support/start_findings.h"
#include "support/utf8_codec.h"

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

// The texts are literals, so the caller may keep the pointer and has nothing to release. Any
// problem without a case of its own reads as a write.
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
    case ImageProblem::TimesSet:
      return u"its times were set";
    default:
      return u"it was written to";
  }
}

// Both bounds are usable sizes. A typed -1 arrives as 4294967295, fails the upper bound and is
// shown as -1 again. The reason buffer is left untouched when the size passes.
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

namespace {

// Whether a file of that name (UTF-16) is there; a name that cannot be encoded is taken as absent.
bool isPresent(const char16_t* name, char* encoded, int32_t capacity) {
  FileStamp stamp;
  return encodeUtf8(encoded, capacity, name, -1) > 0 && queryPathStamp(encoded, &stamp);
}

// Shared by the reason, when a rename is offered, and by the general fix, so both state the rule
// in the same words.
constexpr const char16_t* ImageNameRule =
    u"an image's first file ends in .zev, and a name given without .zev is looked for with .zev added";

// The not-found reason and its fix: when the first file's name without its .zev is there (an
// image given as room1.img is looked for as room1.img.zev), the reason says so and the fix
// renames it; its continuation files keep their names (room1.img.1, ...).
void explainNotFound(const char16_t* first, char16_t* reason, uint32_t capacity, char16_t* fix) {
  // Written before the test of fix, so a caller that wants no fix still gets the reason.
  formatBounded(reason, capacity, u"Image file %s not found: nothing to image.", first);
  if (fix == nullptr) {
    return;
  }
  const size_t length = wideLength(first);
  const size_t extension = wideLength(ImageFileSet::DefaultExtension);
  auto* bare = static_cast<char16_t*>(allocate(wideBytesFor(length + 1)));
  // A UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair needs 4 for its two units), and
  // one byte is for the NUL: room1.img.zev has 13 units and gets 40 bytes.
  const int32_t encodedCapacity = static_cast<int32_t>(length * 3 + 1);
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(encodedCapacity)));
  auto* quotedBare = static_cast<char16_t*>(allocate(wideBytesFor(FindingFixCapacity)));
  auto* quotedFirst = static_cast<char16_t*>(allocate(wideBytesFor(FindingFixCapacity)));
  bool renamed = false;
  // A failed allocation only costs the rename hint; the general fix below needs none of these
  // buffers. The length test must precede the comparison, which would otherwise start before the
  // name, and it also rules out a name that is nothing but the extension.
  if (bare != nullptr && encoded != nullptr && quotedBare != nullptr && quotedFirst != nullptr &&
      length > extension &&
      wideCompareIgnoreAsciiCase(first + length - extension, ImageFileSet::DefaultExtension) == 0) {
    // The count includes the terminator: for room1.img.zev it is 13 - 4 + 1 = 10, which is
    // room1.img and its NUL.
    wideCopy(bare, static_cast<uint32_t>(length - extension + 1), first);
    renamed = isPresent(bare, encoded, encodedCapacity);
  }
  if (renamed) {
    // The second sentence is appended to the first, so only the room left after it may be used.
    const size_t used = wideLength(reason);
    formatBounded(reason + used, static_cast<uint32_t>(capacity - used),
                  u" %s is there, but %s: it was looked for as %s.", bare, ImageNameRule, first);
    // The names are quoted for the command only; the reason above shows them plain.
    quoteForCommand(bare, quotedBare, FindingFixCapacity);
    quoteForCommand(first, quotedFirst, FindingFixCapacity);
    formatBounded(fix, FindingFixCapacity, u"rename it: mv %s %s", quotedBare, quotedFirst);
  } else {
    formatBounded(fix, FindingFixCapacity, u"name the image's first file (%s)", ImageNameRule);
  }
  release(quotedFirst);
  release(quotedBare);
  release(encoded);
  release(bare);
}

// A file the server's user may not read: the fix its owner gives, for any user, as the
// service's own user has no rights of its own.
void notePermissionFix(const char16_t* file, char16_t* fix) {
  // Without memory the fix stays as the caller passed it; the caller has already written the
  // reason.
  auto* quoted = static_cast<char16_t*>(allocate(wideBytesFor(FindingFixCapacity)));
  if (quoted == nullptr) {
    return;
  }
  quoteForCommand(file, quoted, FindingFixCapacity);
  formatBounded(fix, FindingFixCapacity,
                u"let other users read it: chmod o+r %s, and o+x on each folder above it", quoted);
  release(quoted);
}

}  // namespace

StartCheck checkImageSet(ImageFileSet& files, bool rescan, char16_t* reason, uint32_t capacity,
                         char16_t* fix) {
  // The watch is armed on each file as the scan opens it, so that a change from here on is seen.
  files.watchForChanges();
  const Result status = rescan ? files.rescan() : files.checkUnchanged();
  // Holds the longest fixed text of describeOpenError, which has 39 characters.
  char16_t cause[64];
  switch (status) {
    case Result::Success:
      break;
    case Result::FileUnreadable:
      describeOpenError(files.lastOpenError(), cause, sizeof cause / sizeof cause[0]);
      formatBounded(reason, capacity, u"Image file %s cannot be read (%s).", files.problemFileName(), cause);
      // Only a permission error gets this fix: changing mode bits would not help with a folder or
      // a device error.
      if (fix != nullptr && (files.lastOpenError() == EACCES || files.lastOpenError() == EPERM)) {
        notePermissionFix(files.problemFileName(), fix);
      }
      return StartCheck::ImageUnreadable;
    case Result::ImageChanged:
      formatBounded(reason, capacity, u"Image file %s changed while it was being checked (%s).",
                    files.problemFileName(), describeChange(files.problem()));
      return StartCheck::ImageChanged;
    // The set may have no file name at this point, so an empty text stands in for a null one.
    default:
      formatBounded(reason, capacity, u"Image %s could not be scanned (status %u).",
                    files.fileName() != nullptr ? files.fileName() : u"", codeOf(status));
      return StartCheck::ImageNotScanned;
  }
  // Allocated only after the scan succeeded, so the returns above have nothing to release. The
  // size is the caller's and not known at compile time.
  char16_t* first = static_cast<char16_t*>(allocate(wideBytesFor(capacity)));
  if (first == nullptr) {
    formatBounded(reason, capacity, u"Out of memory while checking the image.");
    return StartCheck::ImageNotScanned;
  }
  files.nameOfFile(0, first, capacity);
  StartCheck result = StartCheck::Passed;
  // The count is tested before the size, so that a missing image is not reported as one that holds
  // no bytes. File 0 has a name even when no file was found: it is the name that was looked for.
  if (files.fileCount() == 0) {
    explainNotFound(first, reason, capacity, fix);
    result = StartCheck::ImageNotFound;
  } else if (files.totalSize() == 0) {
    formatBounded(reason, capacity, u"Image %s holds no bytes: nothing to image.", first);
    result = StartCheck::ImageEmpty;
  }
  release(first);
  return result;
}

namespace {

constexpr uint32_t HighestPort = 65535;
// The fixes built in buffers of this size hold a setting's name and port numbers at most, never a
// file name.
constexpr uint32_t FixRoom = 512;

}  // namespace

// Present files have the indexes 0 to count - 1, so the name at index count is the first one
// missing. With a count of 0 nothing is noted here, as checkImageSet reports that case itself.
void noteImageGap(ImageFileSet& files, FindingList& findings) {
  const uint32_t count = files.fileCount();
  auto* missing = static_cast<char16_t*>(allocate(wideBytesFor(StartReasonCapacity)));
  auto* later = static_cast<char16_t*>(allocate(wideBytesFor(StartReasonCapacity)));
  // Three bytes for each UTF-16 unit, as in explainNotFound: 4352 units give 13056 bytes.
  const int32_t encodedCapacity = static_cast<int32_t>(StartReasonCapacity * 3);
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(encodedCapacity)));
  if (missing == nullptr || later == nullptr || encoded == nullptr) {
    // Blocking, because the files could not be looked at and a gap cannot be ruled out.
    findings.note(FindingSeverity::Blocking, nullptr, u"Out of memory while checking the image.");
  } else if (count != 0) {
    files.nameOfFile(count, missing, StartReasonCapacity);
    bool found = false;
    // With 3 files, index 3 is missing and 4 to 19 are tried. The loop ends at the first hit,
    // before the next name would overwrite the one that the finding reports.
    for (uint32_t index = count + 1; index <= count + ImageGapLookAhead && !found; ++index) {
      files.nameOfFile(index, later, StartReasonCapacity);
      found = isPresent(later, encoded, encodedCapacity);
    }
    char16_t fix[FixRoom];
    formatBounded(fix, FixRoom, u"put the missing file back, or move the files after it away");
    if (found) {
      findings.note(FindingSeverity::Blocking, fix,
                    u"Image file %s is there, but %s before it is missing: the image would end at the gap "
                    u"and %s would not be served.",
                    later, missing, later);
    } else {
      // No later file was found, so the buffer is reused for the name of the first file.
      files.nameOfFile(0, later, StartReasonCapacity);
      findings.note(FindingSeverity::Ok, nullptr, u"Image %s: %u file(s), %llu bytes, no gap in its files.",
                    later, count, static_cast<unsigned long long>(files.totalSize()));
    }
  }
  release(encoded);
  release(later);
  release(missing);
}

// The order of the tests matters: the range comes first, then 0, and only a port from 1 to 65535
// is probed. Each path adds exactly one finding.
void notePort(FindingList& findings, const char16_t* setting, uint32_t port, int socketType) {
  char16_t fix[FixRoom];
  if (port > HighestPort) {
    formatBounded(fix, FixRoom, u"set the %s to a number from 1 to %u", setting, HighestPort);
    // Shown signed: a negative port from the command line reads as it was typed.
    findings.note(FindingSeverity::Blocking, fix, u"The %s %d is not a port: ports go from 1 to %u.", setting,
                  static_cast<int32_t>(port), HighestPort);
    return;
  }
  // Handled before the probe, since binding port 0 lets the system pick any port and would tell
  // nothing about this setting.
  if (port == 0) {
    findings.note(FindingSeverity::Ok, nullptr, u"The %s is chosen by the system at start.", setting);
    return;
  }
  // A socketType of 0 asks for the range check alone; no socket is tried and the error stays 0.
  const int error = socketType == 0 ? 0 : probeWildcardPort(socketType, port);
  if (error == EADDRINUSE) {
    // The letters select listening sockets by number, for TCP or UDP, with their process: a stream
    // port 9000 gives ss -lntp 'sport = :9000'.
    formatBounded(fix, FixRoom,
                  u"change the %s setting, or stop the program that holds it (ss -%hsp 'sport = :%u')",
                  setting, socketType == SOCK_STREAM ? "lnt" : "lnu", port);
    findings.note(FindingSeverity::Blocking, fix,
                  u"The %s %u is in use by another program: the server cannot take it.", setting, port);
  } else if (error != 0) {
    // Any other error leaves open whether the port is held, so it warns and does not block.
    findings.note(FindingSeverity::Warning, nullptr, u"The %s %u could not be tried (%hs).", setting, port,
                  std::strerror(error));
  } else {
    // Says free only when a probe was made; without one, the range is all that is known.
    findings.note(FindingSeverity::Ok, nullptr,
                  socketType == 0 ? u"The %s %u is a port." : u"The %s %u is free.", setting, port);
  }
}

bool isMulticastAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  }
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

}  // namespace brantis
