/*
 * Feeds the password, port and address into one MD5 state in that order; both ends must hash
 * identical bytes for their digests to agree.
 */
#include "protocol/client_digest.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/ipv4_address.h"

namespace brantis {

bool computeClientDigest(const char* password, const sockaddr_storage& local,
                         uint8_t (&digest)[Md5DigestSize]) {
  Md5 md5;
  if (password != nullptr) {
    md5.update(password, std::strlen(password));
  }
  sockaddr_storage address = local;
  if (toIpv4(address)) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof(ipv4));
    md5.update(&ipv4.sin_port, sizeof(ipv4.sin_port));
    md5.update(&ipv4.sin_addr, sizeof(ipv4.sin_addr));
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof(ipv6));
    md5.update(&ipv6.sin6_port, sizeof(ipv6.sin6_port));
    md5.update(&ipv6.sin6_addr, sizeof(ipv6.sin6_addr));
  } else {
    // The digest is left unwritten on this path, so the caller must check the result before using
    // it.
    return false;
  }
  md5.finish(digest);
  return true;
}

}  // namespace brantis
