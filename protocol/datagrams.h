// The three datagrams multicast to the group: data (an 8-byte image position, then the image
// bytes from there), announcement of a range about to be sent, and end of pass. All integers
// are little-endian; the two marker values are never data positions.
#pragma once

#include <cstdint>

#include "protocol/byte_order.h"

namespace brantis {

constexpr uint64_t AnnouncementMarker = 0xFFFFFFFFFFFFFFFEull;
constexpr uint64_t PassEndMarker = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t DataHeaderSize = 8;
constexpr uint32_t AnnouncementSize = 28;
constexpr uint32_t PassEndSize = 16;
// The smallest usable packet size: the header and at least one image byte.
constexpr uint32_t MinPacketSize = DataHeaderSize + 1;
// The largest usable packet size: the largest UDP payload over IPv4.
constexpr uint32_t MaxPacketSize = 65507;

enum DatagramKind : uint32_t {
  DatagramInvalid = 0,
  DatagramData = 1,
  DatagramAnnouncement = 2,
  DatagramPassEnd = 3,
};

// One received datagram, taken apart. For data: position of the first byte, dataLength bytes
// at data. For an announcement: position = range start, dataLength = range length,
// readyClients. For an end of pass: position = the position after the last byte sent.
struct ParsedDatagram {
  DatagramKind kind = DatagramInvalid;
  uint64_t position = 0;
  uint64_t dataLength = 0;
  uint32_t readyClients = 0;
  const uint8_t* data = nullptr;
};

// The header of a data datagram; the image bytes follow at out + DataHeaderSize.
inline void writeDataHeader(uint8_t* out, uint64_t position) { writeLe64(out, position); }

inline uint32_t buildAnnouncement(uint8_t out[AnnouncementSize], uint64_t rangeStart, uint64_t rangeLength,
                                  uint32_t readyClients) {
  writeLe64(out, AnnouncementMarker);
  writeLe64(out + 8, rangeStart);
  writeLe64(out + 16, rangeLength);
  writeLe32(out + 24, readyClients);
  return AnnouncementSize;
}

inline uint32_t buildPassEnd(uint8_t out[PassEndSize], uint64_t position) {
  writeLe64(out, PassEndMarker);
  writeLe64(out + 8, position);
  return PassEndSize;
}

// Classifies a datagram of any size and content. Markers must come with their exact sizes, and
// a data datagram must carry at least one byte and end at a representable position; anything
// else is DatagramInvalid. Checking positions against the image is the caller's part.
inline bool parseDatagram(const uint8_t* bytes, uint64_t length, ParsedDatagram* out) {
  *out = ParsedDatagram{};
  if (bytes == nullptr || length < DataHeaderSize) {
    return false;
  }
  uint64_t first = readLe64(bytes);
  if (first == AnnouncementMarker) {
    if (length != AnnouncementSize) {
      return false;
    }
    out->kind = DatagramAnnouncement;
    out->position = readLe64(bytes + 8);
    out->dataLength = readLe64(bytes + 16);
    out->readyClients = readLe32(bytes + 24);
    return true;
  }
  if (first == PassEndMarker) {
    if (length != PassEndSize) {
      return false;
    }
    out->kind = DatagramPassEnd;
    out->position = readLe64(bytes + 8);
    return true;
  }
  uint64_t carried = length - DataHeaderSize;
  if (carried == 0 || first > AnnouncementMarker - carried) {
    return false;
  }
  out->kind = DatagramData;
  out->position = first;
  out->dataLength = carried;
  out->data = bytes + DataHeaderSize;
  return true;
}

}  // namespace brantis
