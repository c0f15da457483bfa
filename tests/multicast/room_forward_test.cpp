// The message that hands a look-up to another room of the host: what goes in comes out, for
// both address families and every look-up length, and what is no whole forward is refused.
#include "multicast/room_forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "socket_address_support.h"

namespace brantis {
namespace {

// The result of inet_pton is not looked at, so the text must be a valid IPv6 literal. An IPv4
// address has to be written in its mapped form, as in ::ffff:10.1.2.3.
in6_addr address6(const char* text) {
  in6_addr address{};
  inet_pton(AF_INET6, text, &address);
  return address;
}

TEST(RoomForward, CarriesTheClientTheLocalAddressAndTheLookup) {
  sockaddr_storage scoped = test_support::ipv6Address("fe80::1", 40000);
  // A scope other than zero, so that a forward that lost it could not pass: the other two cases
  // expect 0.
  reinterpret_cast<sockaddr_in6&>(scoped).sin6_scope_id = 7;
  struct ForwardCase {
    sockaddr_storage client;
    const char* clientShown;  // as IPv6
    uint32_t scope;
    const char* local;
    uint32_t lookupLength;
  };
  // The look-up lengths are the smallest, one between and the largest. The first client is IPv4
  // and must come out as a mapped IPv6 address; the second is mapped already and must come out
  // unchanged.
  const ForwardCase cases[] = {
      {test_support::ipv4Address("10.1.2.3", 5000), "::ffff:10.1.2.3", 0, "::ffff:10.1.2.1", MinLookupLength},
      {test_support::ipv6Address("::ffff:127.0.0.1", 1), "::ffff:127.0.0.1", 0, "::", 9},
      {scoped, "fe80::1", 7, "fe80::2", MaxLookupLength},
  };
  for (const ForwardCase& test : cases) {
    SCOPED_TRACE(test.clientShown);
    // The first MinLookupLength bytes stay zero and the letters after them change with their
    // position, so a copy that is shifted or cut short shows in the comparison.
    std::vector<uint8_t> lookup(test.lookupLength, 0);
    for (uint32_t index = MinLookupLength; index < test.lookupLength; ++index) {
      lookup[index] = static_cast<uint8_t>('a' + index % 26);
    }
    // Exactly the largest forward: the last case fills it to its end.
    uint8_t message[MaxRoomForwardLength];
    const uint32_t length =
        buildRoomForward(message, test.client, address6(test.local), lookup.data(), test.lookupLength);
    ASSERT_EQ(length, RoomForwardHeaderLength + test.lookupLength);
    RoomForward forward;
    ASSERT_TRUE(readRoomForward(message, length, &forward));
    const in6_addr expected = address6(test.clientShown);
    EXPECT_EQ(forward.client.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&forward.client.sin6_addr, &expected, sizeof expected), 0);
    // Both ports are in network byte order, so they are compared without conversion.
    const uint16_t port = test.client.ss_family == AF_INET
                              ? reinterpret_cast<const sockaddr_in&>(test.client).sin_port
                              : reinterpret_cast<const sockaddr_in6&>(test.client).sin6_port;
    EXPECT_EQ(forward.client.sin6_port, port);
    EXPECT_EQ(forward.client.sin6_scope_id, test.scope);
    const in6_addr local = address6(test.local);
    EXPECT_EQ(std::memcmp(&forward.local, &local, sizeof local), 0);
    // This has to stop the test on a mismatch, because the memcmp after it reads that many bytes
    // from the forward.
    ASSERT_EQ(forward.lookupLength, test.lookupLength);
    EXPECT_EQ(std::memcmp(forward.lookup, lookup.data(), test.lookupLength), 0);
  }
}

TEST(RoomForward, RefusesWhatIsNoWholeForward) {
  const sockaddr_storage client = test_support::ipv4Address("10.1.2.3", 5000);
  // One byte more than a look-up may have, so that the call with the length beyond the limit still
  // has real bytes behind it.
  const std::vector<uint8_t> lookup(MaxLookupLength + 1, 0);
  // The spare bytes keep the read with a length of MaxRoomForwardLength + 1 inside the buffer.
  uint8_t message[MaxRoomForwardLength + 8] = {};
  EXPECT_EQ(buildRoomForward(message, client, in6_addr{}, lookup.data(), MinLookupLength - 1), 0u);
  EXPECT_EQ(buildRoomForward(message, client, in6_addr{}, lookup.data(), MaxLookupLength + 1), 0u);
  // A client that is neither IPv4 nor IPv6 has no form in the message; the refusal is a length of
  // 0, as for a bad look-up length.
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_EQ(buildRoomForward(message, local, in6_addr{}, lookup.data(), MinLookupLength), 0u);

  const uint32_t whole = buildRoomForward(message, client, in6_addr{}, lookup.data(), MaxLookupLength);
  ASSERT_EQ(whole, MaxRoomForwardLength);
  RoomForward forward;
  // The bytes are those of a good message and only the length given is wrong: one less than the
  // smallest forward, then one more than the largest.
  EXPECT_FALSE(readRoomForward(message, RoomForwardHeaderLength + MinLookupLength - 1, &forward));
  EXPECT_FALSE(readRoomForward(message, MaxRoomForwardLength + 1, &forward));
  // The length is right again and one byte differs from the message built above, so the refusal
  // can only come from the content.
  message[3] = '2';
  EXPECT_FALSE(readRoomForward(message, whole, &forward));
}

}  // namespace
}  // namespace brantis
