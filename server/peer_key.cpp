/*
 * Reduces a socket address to a family and 16 bytes, the form that comparison, hashing and network
 * derivation all work on.
 */
#include "server/peer_key.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/ipv4_address.h"

namespace brantis {

PeerKey peerKeyOf(const sockaddr_storage& address) {
  // Zeroed because samePeer and hashOf read all 16 bytes, though an IPv4 address fills just four.
  PeerKey key{};
  if (address.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof(ipv4));
    key.family = 4;
    std::memcpy(key.bytes, &ipv4.sin_addr, sizeof(ipv4.sin_addr));
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof(ipv6));
    if (isIpv4Mapped(address)) {
      key.family = 4;
      // The mapped form holds the IPv4 address in its last four bytes, after ten zero bytes and
      // two of 0xff.
      std::memcpy(key.bytes, ipv6.sin6_addr.s6_addr + 12, 4);
    } else {
      key.family = 6;
      std::memcpy(key.bytes, ipv6.sin6_addr.s6_addr, sizeof(key.bytes));
    }
  }
  return key;
}

uint16_t peerPortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof(ipv4));
    return ipv4.sin_port;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof(ipv6));
    return ipv6.sin6_port;
  }
  return 0;
}

bool samePeer(const PeerKey& left, const PeerKey& right) {
  return left.family == right.family && std::memcmp(left.bytes, right.bytes, sizeof(left.bytes)) == 0;
}

uint64_t hashOf(const PeerKey& peer) {
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  mix(peer.family);
  for (uint8_t byte : peer.bytes) {
    mix(byte);
  }
  return hash;
}

PeerKey networkOf(const PeerKey& peer) {
  PeerKey network{};
  network.family = static_cast<uint8_t>(peer.family | NetworkKey);
  // IPv4 bytes 10, 1, 2, 3 keep 10, 1, 2 under family 0x84, the same key as for 10, 1, 2, 9. A key
  // that is already a network's matches neither family and keeps no bytes.
  const size_t kept = peer.family == 4 ? 3 : peer.family == 6 ? 8 : 0;
  std::memcpy(network.bytes, peer.bytes, kept);
  return network;
}

}  // namespace brantis
