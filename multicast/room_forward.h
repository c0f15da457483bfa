// The message by which a resolver hands a look-up it took for another room of this host to
// that room's resolver: the client's address, the local address the client sent to, and the
// look-up datagram as it came. It passes only between processes of one host, never on the
// network; the receiving resolver answers the client itself.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "protocol/resolver_datagrams.h"

namespace brantis {

// Offset 0, 4 bytes: 'B' 'R' 'F' '1'. Offset 4, 16: the client's IPv6 address (IPv4 as mapped).
// 20, 4: its scope id, little-endian. 24, 2: its UDP port, network order. 26, 16: the local
// address the look-up was sent to (IPv4 as mapped; all zero when unknown). 42: the look-up, 2
// to 511 bytes, to the message's end.
constexpr uint32_t RoomForwardHeaderLength = 42;
constexpr uint32_t MaxRoomForwardLength = RoomForwardHeaderLength + MaxLookupLength;

struct RoomForward {
  sockaddr_in6 client{};  // AF_INET6; an IPv4 client as mapped
  in6_addr local{};
  const uint8_t* lookup = nullptr;  // inside the message read
  uint32_t lookupLength = 0;
};

// The forward of `lookup` (lookupLength bytes) from `client` (AF_INET or AF_INET6) that reached
// `local`; its length, 0 when the client's address is of another family or the look-up's
// length is outside 2 to 511.
uint32_t buildRoomForward(uint8_t out[MaxRoomForwardLength], const sockaddr_storage& client,
                          const in6_addr& local, const uint8_t* lookup, uint32_t lookupLength);

// False unless the message is a whole forward; the look-up itself is judged by its reader.
bool readRoomForward(const uint8_t* message, uint32_t length, RoomForward* out);

}  // namespace brantis
