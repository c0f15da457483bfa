// Socket address records for tests: a numeric IPv4 or IPv6 host and a port in the 128-byte
// record the core takes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace brantis::test_support {

inline sockaddr_storage ipv4Address(const char* host, uint16_t port) {
  sockaddr_storage storage{};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  std::memcpy(&storage, &address, sizeof(address));
  return storage;
}

inline sockaddr_storage ipv6Address(const char* host, uint16_t port) {
  sockaddr_storage storage{};
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, host, &address.sin6_addr);
  std::memcpy(&storage, &address, sizeof(address));
  return storage;
}

}  // namespace brantis::test_support
