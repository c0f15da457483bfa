/*
 * Flattens a client's address, the local address and a look-up into one message, and takes such a
 * message apart again. Both directions use the same offsets, so a change to the layout must be
 * made in both functions.
 */
#include "multicast/room_forward.h"

#include <cstring>

#include "platform/datagram_destination.h"
#include "protocol/byte_order.h"

namespace brantis {

namespace {

constexpr uint8_t Magic[4] = {'B', 'R', 'F', '1'};
constexpr uint32_t ClientAddressOffset = 4;
constexpr uint32_t ScopeOffset = 20;
constexpr uint32_t PortOffset = 24;
constexpr uint32_t LocalOffset = 26;
static_assert(LocalOffset + sizeof(in6_addr) == RoomForwardHeaderLength);

}  // namespace

uint32_t buildRoomForward(uint8_t out[MaxRoomForwardLength], const sockaddr_storage& client,
                          const in6_addr& local, const uint8_t* lookup, uint32_t lookupLength) {
  // Both refusals come before the first write, so a return of 0 leaves `out` untouched; the upper
  // bound also keeps the last copy inside `out`.
  if (lookupLength < MinLookupLength || lookupLength > MaxLookupLength) {
    return 0;
  }
  // Zeroed first, so an IPv4 client goes out with scope id 0.
  sockaddr_in6 address{};
  if (client.ss_family == AF_INET6) {
    std::memcpy(&address, &client, sizeof address);
  } else if (client.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(client);
    address.sin6_port = ipv4.sin_port;
    address.sin6_addr = mappedIpv4(ipv4.sin_addr);
  } else {
    return 0;
  }
  std::memcpy(out, Magic, sizeof Magic);
  std::memcpy(out + ClientAddressOffset, &address.sin6_addr, sizeof address.sin6_addr);
  writeLe32(out + ScopeOffset, address.sin6_scope_id);
  // Already in network order, so its bytes are copied unswapped here and when read.
  std::memcpy(out + PortOffset, &address.sin6_port, sizeof address.sin6_port);
  std::memcpy(out + LocalOffset, &local, sizeof local);
  std::memcpy(out + RoomForwardHeaderLength, lookup, lookupLength);
  return RoomForwardHeaderLength + lookupLength;
}

bool readRoomForward(const uint8_t* message, uint32_t length, RoomForward* out) {
  // Length first, so a short message is never compared past its end; 44 to 553 bytes pass.
  if (length < RoomForwardHeaderLength + MinLookupLength || length > MaxRoomForwardLength ||
      std::memcmp(message, Magic, sizeof Magic) != 0) {
    return false;
  }
  *out = RoomForward{};
  out->client.sin6_family = AF_INET6;
  std::memcpy(&out->client.sin6_addr, message + ClientAddressOffset, sizeof out->client.sin6_addr);
  out->client.sin6_scope_id = readLe32(message + ScopeOffset);
  std::memcpy(&out->client.sin6_port, message + PortOffset, sizeof out->client.sin6_port);
  std::memcpy(&out->local, message + LocalOffset, sizeof out->local);
  // Not a copy: the message's buffer must outlive every use of `lookup`.
  out->lookup = message + RoomForwardHeaderLength;
  out->lookupLength = length - RoomForwardHeaderLength;
  return true;
}

}  // namespace brantis
