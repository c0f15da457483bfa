// The digest a receiver authenticates with: MD5 over the password's bytes (as the server keeps
// them, in the automatic code page), then the port and the IP address of this end of the
// control connection, as the server sees them in its peer address.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "server/md5.h"

namespace brantis {

// `local` is the control connection's local address (getsockname). The port goes in network
// order; an IPv4 address, also one in IPv4-mapped form, counts with its four bytes, any
// other IPv6 address with sixteen. A null password counts as empty. False for an address of
// another family.
bool computeClientDigest(const char* password, const sockaddr_storage& local,
                         uint8_t (&digest)[Md5DigestSize]);

}  // namespace brantis
