// What a receiver makes of one datagram from the group socket: data to store (clipped to the
// image), an announcement, an end of pass, or something to ignore. Nothing from the network
// is trusted: any size, any content, any sender.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "protocol/datagrams.h"

namespace brantis {

// The largest datagram a session of this packet size sends: a data datagram of the packet
// size or an announcement, whichever is longer (the end of a pass is shorter still). Every
// receive buffer holds this much, so that the markers arrive whole also at packet sizes below
// their own.
constexpr uint32_t largestDatagram(uint32_t packetSize) {
  return packetSize > AnnouncementSize ? packetSize : AnnouncementSize;
}
static_assert(PassEndSize <= AnnouncementSize);

enum class DatagramVerdict : uint8_t {
  Data,
  Announcement,
  PassEnd,
  Truncated,     // did not fit the receive buffer (larger than the session's largest datagram)
  Malformed,     // too short, a marker of the wrong size, or a data range that overflows
  OutsideImage,  // data that starts at or past the image end
};

struct ReceivedDatagram {
  DatagramVerdict verdict;
  // Data: the image position of the first byte kept. Announcement: the range start.
  // End of pass: the position after the last byte sent.
  uint64_t position;
  // Data: bytes kept (cut at the image end). Announcement: the range length.
  uint64_t length;
  uint32_t readyClients;  // announcement only
};

ReceivedDatagram classifyDatagram(const uint8_t* bytes, uint32_t length, bool truncated, uint64_t imageSize);

// Whether a datagram's source is the server's address (the peer of the control connection).
// IPv4-mapped and plain IPv4 forms of one address are equal; ports are not compared, since
// the group socket of the server is not bound to a known port.
bool sentByServer(const sockaddr_storage& source, const sockaddr_storage& server);

}  // namespace brantis
