// The text of the server-addresses dialog: every network adapter that is up, in the order
// the system lists them, each with its unicast IPv4 and IPv6 addresses. Window-free, so the
// text can be checked against an adapter list made up for the purpose.
#pragma once

#include <cstdint>

struct ifaddrs;

namespace brantis {

constexpr uint32_t AddressListCapacity = 32768;

// Writes the list for the adapters of `list` (as getifaddrs gives them: one entry per
// address, an adapter being all entries of one interface name) into the buffer. An adapter
// is up when its flags have both IFF_UP and IFF_RUNNING. Cut to fit, always terminated.
void formatAddressList(const ifaddrs* list, char16_t* buffer, uint32_t capacity);

// The list of this host, or the line "Unable list list addresses (%d)\n" with the error
// when the system's adapter table cannot be read.
void listServerAddresses(char16_t* buffer, uint32_t capacity);

}  // namespace brantis
