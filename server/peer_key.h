// A client's IP address as one comparable key, without its port: an IPv4 client seen through
// the dual-stack listener (::ffff:a.b.c.d) has the same key as when it arrives as plain IPv4.
// The authentication throttle and the cap on connections that have not authenticated count
// per key; the throttle also keeps a record per network (an IPv4 /24, an IPv6 /64), which one
// holder of many addresses usually shares.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace brantis {

struct PeerKey {
  uint8_t family;  // 4, 6, or 0 for an address that is neither; NetworkKey added for a network
  uint8_t bytes[16];
};

constexpr uint8_t NetworkKey = 0x80;

PeerKey peerKeyOf(const sockaddr_storage& address);
// The port in network byte order as it stands in the address; 0 for another family.
uint16_t peerPortOf(const sockaddr_storage& address);
bool samePeer(const PeerKey& left, const PeerKey& right);
// A hash of the key (FNV-1a, 64 bits), for tables that place keys by it.
uint64_t hashOf(const PeerKey& peer);
// The key of the address's network: its first 24 bits (IPv4) or 64 bits (IPv6), marked so that
// it never equals an address's key.
PeerKey networkOf(const PeerKey& peer);

}  // namespace brantis
