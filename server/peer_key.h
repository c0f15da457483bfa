// A client's IP address as one comparable key, without its port: an IPv4 client seen through
// the dual-stack listener (::ffff:a.b.c.d) has the same key as when it arrives as plain IPv4.
// The authentication throttle and the cap on connections that have not authenticated count
// per key.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace brantis {

struct PeerKey {
  uint8_t family;  // 4, 6, or 0 for an address that is neither
  uint8_t bytes[16];
};

PeerKey peerKeyOf(const sockaddr_storage& address);
// The port in network byte order as it stands in the address; 0 for another family.
uint16_t peerPortOf(const sockaddr_storage& address);
bool samePeer(const PeerKey& left, const PeerKey& right);

}  // namespace brantis
