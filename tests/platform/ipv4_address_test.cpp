/*
 * Checks the recognition of IPv4 addresses carried in IPv6 form and their conversion in place to
 * plain IPv4 records. Two helpers build the socket address records, the IPv6 one with junk in its
 * unused part and the IPv4 one zeroed, so that comparing whole records byte by byte shows anything
 * a conversion leaves behind or changes.
 */
#include "platform/ipv4_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace brantis {
namespace {

sockaddr_storage ipv6Record(const char* text, uint16_t port) {
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(port);
  // Flow information and scope have no place in an IPv4 record; non-zero values here reveal a
  // conversion that leaves them standing.
  ipv6.sin6_flowinfo = htonl(0x12345);
  ipv6.sin6_scope_id = 3;
  EXPECT_EQ(inet_pton(AF_INET6, text, &ipv6.sin6_addr), 1) << text;
  sockaddr_storage record;
  // Junk beyond the IPv6 part: a conversion must zero it.
  std::memset(&record, 0xA5, sizeof(record));
  std::memcpy(&record, &ipv6, sizeof(ipv6));
  return record;
}

sockaddr_storage ipv4Record(const char* text, uint16_t port) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, text, &ipv4.sin_addr), 1) << text;
  sockaddr_storage record{};
  std::memcpy(&record, &ipv4, sizeof(ipv4));
  return record;
}

struct MappedCase {
  const char* address;
  bool mapped;
};

constexpr MappedCase MappedCases[] = {
    {"::ffff:192.168.1.5", true},   {"::ffff:0.0.0.0", true}, {"::1", false},
    {"::192.168.1.5", false},        // the old IPv4-compatible form is not mapped
    {"1::ffff:192.168.1.5", false},  // a non-zero byte among the first ten
    {"::fffe:192.168.1.5", false},   // only 0xFF 0xFF marks a mapped address
    {"fe80::ffff:c0a8:105", false},
};

TEST(Ipv4Address, RecognisesOnlyTheMappedForm) {
  for (const MappedCase& item : MappedCases) {
    EXPECT_EQ(isIpv4Mapped(ipv6Record(item.address, 80)), item.mapped) << item.address;
  }
}

TEST(Ipv4Address, MappedBytesInAnotherFamilyAreNotMapped) {
  sockaddr_storage record = ipv6Record("::ffff:192.168.1.5", 80);
  // Only the family changes while the address bytes stay, so the answer must depend on the family
  // as well.
  record.ss_family = AF_INET;
  EXPECT_FALSE(isIpv4Mapped(record));
}

TEST(Ipv4Address, MappedAddressBecomesIpv4WithItsPortAndZeroedRest) {
  sockaddr_storage record = ipv6Record("::ffff:192.168.1.5", 80);
  ASSERT_TRUE(toIpv4(record));
  const sockaddr_storage expected = ipv4Record("192.168.1.5", 80);
  // Compares the full storage size, so port, family, address and all padding must match a freshly
  // built record.
  EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);
  sockaddr_in ipv4;
  std::memcpy(&ipv4, &record, sizeof(ipv4));
  char text[INET_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "192.168.1.5");
  EXPECT_EQ(ntohs(ipv4.sin_port), 80);
}

TEST(Ipv4Address, Ipv4RecordIsLeftAsItIs) {
  sockaddr_storage record = ipv4Record("10.1.2.3", 31527);
  const sockaddr_storage before = record;
  EXPECT_TRUE(toIpv4(record));
  EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
}

// A refusal must leave the record untouched, so that the caller can go on using the original
// address.
TEST(Ipv4Address, PlainIpv6AndOtherFamiliesAreRefusedUnchanged) {
  sockaddr_storage plain = ipv6Record("2001:db8::5", 80);
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  for (sockaddr_storage* record : {&plain, &local}) {
    const sockaddr_storage before = *record;
    EXPECT_FALSE(toIpv4(*record));
    EXPECT_EQ(std::memcmp(record, &before, sizeof(before)), 0);
  }
}

}  // namespace
}  // namespace brantis
