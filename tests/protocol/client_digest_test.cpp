// The authentication digest the receiver sends: the same bytes the server hashes for the
// connection it sees, so a right password is accepted and nothing else is.
#include "protocol/client_digest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "socket_address_support.h"

namespace brantis {
namespace {

std::string hex(const uint8_t (&digest)[Md5DigestSize]) {
  std::string text;
  for (uint8_t byte : digest) {
    char pair[3];
    snprintf(pair, sizeof(pair), "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(ClientDigest, CoversPasswordPortAndAddressAsTheServerSeesThem) {
  // The expected digests are MD5 over the bytes named in each case, worked out independently.
  const struct {
    const char* name;
    const char* password;
    sockaddr_storage local;
    const char* digest;
  } cases[] = {
      // "abc", then 0xC3 0x50 (port 50000 in network order), then 192 168 0 20.
      {"three-character password over IPv4", "abc", test_support::ipv4Address("192.168.0.20", 50000),
       "7bd5bc1b2ac36c21a6ec20556fe7a0da"},
      {"an IPv4-mapped local address counts with four bytes", "abc",
       test_support::ipv6Address("::ffff:192.168.0.20", 50000), "7bd5bc1b2ac36c21a6ec20556fe7a0da"},
      {"empty password: only port and address", "", test_support::ipv4Address("192.168.0.20", 50000),
       "e089d66551b61ede92cc6478011081ae"},
      {"no password is the empty one", nullptr, test_support::ipv4Address("192.168.0.20", 50000),
       "e089d66551b61ede92cc6478011081ae"},
      // "abc", 0x01 0xBB (port 443), then the sixteen bytes of fd00::7.
      {"plain IPv6 with all sixteen bytes", "abc", test_support::ipv6Address("fd00::7", 443),
       "4b55d90b88db354c84b0f90bc590704f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t digest[Md5DigestSize];
    ASSERT_TRUE(computeClientDigest(c.password, c.local, digest));
    EXPECT_EQ(hex(digest), c.digest);
  }
}

TEST(ClientDigest, ChangesWithEveryInput) {
  uint8_t base[Md5DigestSize];
  ASSERT_TRUE(computeClientDigest("abc", test_support::ipv4Address("192.168.0.20", 50000), base));
  const struct {
    const char* name;
    const char* password;
    sockaddr_storage local;
  } variants[] = {
      {"another password", "abd", test_support::ipv4Address("192.168.0.20", 50000)},
      {"another port", "abc", test_support::ipv4Address("192.168.0.20", 50001)},
      {"another address", "abc", test_support::ipv4Address("192.168.0.21", 50000)},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    uint8_t digest[Md5DigestSize];
    ASSERT_TRUE(computeClientDigest(v.password, v.local, digest));
    EXPECT_NE(hex(digest), hex(base));
  }
}

TEST(ClientDigest, RefusesAnAddressOfAnotherFamily) {
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  uint8_t digest[Md5DigestSize];
  EXPECT_FALSE(computeClientDigest("abc", local, digest));
}

}  // namespace
}  // namespace brantis
