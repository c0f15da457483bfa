#include "platform/ipv4_address.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace brantis {

namespace {

constexpr uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The records are read through copies of the concrete types, so no access depends on how
// the caller's storage is aliased.
bool mappedAddress(const sockaddr_storage& address, sockaddr_in6& ipv6) {
  if (address.ss_family != AF_INET6) {
    return false;
  }
  std::memcpy(&ipv6, &address, sizeof(ipv6));
  return std::memcmp(ipv6.sin6_addr.s6_addr, MappedPrefix, sizeof(MappedPrefix)) == 0;
}

}  // namespace

bool isIpv4Mapped(const sockaddr_storage& address) {
  sockaddr_in6 ipv6{};
  return mappedAddress(address, ipv6);
}

bool toIpv4(sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return true;
  }
  sockaddr_in6 ipv6{};
  if (!mappedAddress(address, ipv6)) {
    return false;
  }
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = ipv6.sin6_port;
  std::memcpy(&ipv4.sin_addr, ipv6.sin6_addr.s6_addr + sizeof(MappedPrefix), sizeof(ipv4.sin_addr));
  std::memset(&address, 0, sizeof(address));
  std::memcpy(&address, &ipv4, sizeof(ipv4));
  return true;
}

}  // namespace brantis
