#include "server/failed_address_filter.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

using test_support::ipv4Address;

constexpr uint64_t Second = CounterFrequency;
constexpr uint64_t Generation = FilterGenerationSeconds * Second;
// Far from zero, as the counter is on a running machine.
constexpr uint64_t Start = 1000 * Second;

PeerKey key(const char* address) { return peerKeyOf(ipv4Address(address, 1)); }

// A failed address stays marked for the rest of its generation and the whole next one; a
// generation later, or after a long quiet time, it is forgotten. Others stay unmarked.
TEST(FailedAddressFilterTest, RemembersAFailureForOneToTwoGenerations) {
  struct Case {
    const char* name;
    uint64_t failedAt;    // after Start; the filter's first failure is at Start
    bool failureBetween;  // another address's failure just after the first generation
    uint64_t laterFailureAt;
    bool marked;
  };
  const Case cases[] = {
      {"in its generation", 0, false, Generation - 1, true},
      {"in the next", 0, false, Generation + 1, true},
      {"two generations on", 0, true, 2 * Generation + 1, false},
      {"after a long quiet time", Generation - 1, false, 3 * Generation, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = std::make_unique<FailedAddressFilter>();
    filter->noteFailed(key("192.0.2.1"), Start);
    filter->noteFailed(key("198.51.100.7"), Start + c.failedAt);
    if (c.failureBetween) {
      filter->noteFailed(key("192.0.2.1"), Start + Generation + 1);
    }
    filter->noteFailed(key("192.0.2.1"), Start + c.laterFailureAt);
    EXPECT_EQ(filter->hasFailed(key("198.51.100.7")), c.marked);
    EXPECT_FALSE(filter->hasFailed(key("198.51.100.8")));
    EXPECT_FALSE(filter->hasFailed(key("203.0.113.7")));
  }
}

}  // namespace
}  // namespace brantis
