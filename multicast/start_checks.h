// The checks a session's settings pass before the server takes its first client: a packet
// size that every receiver can use, an image that holds bytes, whose every present file can be
// read and whose continuation files have no gap, ports that are ports and free, and a group
// address. A refusal comes with its reason as one sentence for the operator.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/thread_annotations.h"
#include "protocol/datagrams.h"
#include "support/start_findings.h"

namespace brantis {

class ImageFileSet;
enum class ImageProblem : uint32_t;

// The outcome of a check; the refusals are told apart only by their reason, never by a number.
enum class StartCheck {
  Passed,
  PacketSizeUnusable,
  ImageNotFound,
  ImageEmpty,
  ImageUnreadable,
  ImageChanged,
  ImageNotScanned,
};

// Room for a reason: the sentence around a file name of a few thousand characters.
constexpr uint32_t StartReasonCapacity = 4352;

// Why a file that is there cannot be opened (an errno of the open), and what happened to a
// file that changed, in the operator's words; for the reasons here and the multicast's log.
void describeOpenError(int error, char16_t* into, uint32_t capacity);
const char16_t* describeChange(ImageProblem problem);

// Passed for 9 to MaxPacketSize bytes (the 8-byte position and at least one image byte).
// Otherwise PacketSizeUnusable, and the reason in `reason`.
StartCheck checkPacketSize(uint32_t packetSize, char16_t* reason, uint32_t capacity);

// Scans the named set anew (rescan false: takes it as discovered, as while a multicast runs,
// and only looks for changes) and checks what was found. The caller holds the set's lock.
// A first file not found also gets what to do in `fix` (FindingFixCapacity units, or null):
// the file named without its .zev, when that one is there, renamed to the name looked for; so
// does a file the server may not read: the bits that let any user read it.
StartCheck checkImageSet(ImageFileSet& files, bool rescan, char16_t* reason, uint32_t capacity,
                         char16_t* fix = nullptr) REQUIRES(files);

// How many names past the end of a scanned set are looked for: a continuation file there
// would silently not be served.
constexpr uint32_t ImageGapLookAhead = 16;

// After a scan that passed: blocking when a continuation file is there past the first one
// missing, naming both. The caller holds the set's lock.
void noteImageGap(ImageFileSet& files, FindingList& findings) REQUIRES(files);

// A port setting ("TCP port", "resolver port"): blocking when it is no port (above 65535, or
// negative as typed) or, with a socketType (SOCK_STREAM, SOCK_DGRAM), when the server's socket
// could not bind it because another program holds it. 0 is the system's to choose and passes.
void notePort(FindingList& findings, const char16_t* setting, uint32_t port, int socketType);

// Whether the numeric address is in the multicast range (224.0.0.0/4, ff00::/8).
bool isMulticastAddress(const sockaddr_storage& address);

}  // namespace brantis
