// IPv4 addresses as a dual-stack listener reports them: an IPv4 client arrives as an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d), which these helpers recognise and turn back
// into a plain IPv4 address record.
#pragma once

#include <sys/socket.h>

namespace brantis {

// True for an AF_INET6 address of the form ::ffff:a.b.c.d.
bool isIpv4Mapped(const sockaddr_storage& address);

// Leaves an AF_INET record as it is and rewrites an IPv4-mapped one in place as AF_INET with
// the same port and the rest of the record zeroed; both are true. False, and nothing
// changed, for anything else.
bool toIpv4(sockaddr_storage& address);

}  // namespace brantis
