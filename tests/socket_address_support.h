// Socket address records for tests: a numeric IPv4 or IPv6 host and a port in the 128-byte
// record the core takes; and a socket that holds a port on every address without sharing it,
// as another program would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A dual-stack socket of `type` bound to a port the system chooses (or to `wanted`) on every
// local address, listening when a stream; -1 when it could not be made. The port goes to *port.
// With `share` it allows address sharing, as the resolvers of this host's servers do.
inline int holdWildcardPort(int type, uint32_t* port, bool share = false, uint32_t wanted = 0) {
  const int holder = socket(AF_INET6, type, 0);
  const int off = 0;
  const int on = 1;
  if (holder >= 0 && share && setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    close(holder);
    return -1;
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<uint16_t>(wanted));
  socklen_t length = sizeof(any);
  if (holder < 0 || setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
      bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
      (type == SOCK_STREAM && listen(holder, 1) != 0) ||
      getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    if (holder >= 0) {
      close(holder);
    }
    return -1;
  }
  *port = ntohs(any.sin6_port);
  return holder;
}

}  // namespace brantis::test_support
