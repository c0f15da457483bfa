// The digest a receiver authenticates with and the server checks it by: MD5 over the password's
// bytes (as the server keeps them, in the automatic code page), then the port and the IP
// address of the client's end of the control connection.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "protocol/md5.h"

namespace brantis {

// `local` is the client's end of the control connection: the receiver's local address
// (getsockname), the server's peer address. The port goes in network order; an IPv4 address,
// also one in IPv4-mapped form, counts with its four bytes, any other IPv6 address with
// sixteen. A null password counts as empty. False for an address of another family.
bool computeClientDigest(const char* password, const sockaddr_storage& local,
                         uint8_t (&digest)[Md5DigestSize]);

}  // namespace brantis
