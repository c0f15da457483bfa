/*
 * Checks how log lines are rationed per peer address. The parameterized test replays a timed list
 * of lines through one PeerLineSpacing and compares both results of each allow call, the verdict
 * and the held-back count. The table test fills the object to SpacedPeers addresses and checks
 * which one is given up. Time is passed in as counter values, so no test sleeps.
 */
#include "server/peer_line_spacing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

using test_support::ipv4Address;

constexpr uint64_t Second = CounterFrequency;
constexpr uint64_t Spacing = 5 * Second;
// Far from zero, as the counter is on a running machine.
constexpr uint64_t Start = 1000 * Second;

// The second argument is fixed, so two keys differ only when their address texts do.
PeerKey key(const std::string& address) { return peerKeyOf(ipv4Address(address.c_str(), 1)); }

struct Line {
  const char* address;
  uint64_t at;  // seconds after Start
  bool written;
  // For a refused line, the count so far including this one; for a written line, how many were
  // refused since the last written one. In burstFromOneAddress the refusals at 0, 1 and 4 give 1,
  // 2 and 3, the line at 5 reports 3, and the refusal at 6 starts again at 1.
  uint32_t heldBack;
};

struct SpacingCase {
  const char* name;
  std::vector<Line> lines;
};

void PrintTo(const SpacingCase& value, std::ostream* out) { *out << value.name; }

class PeerLineSpacingTest : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(PeerLineSpacingTest, WritesOneLinePerAddressPerSpacingAndCountsTheRest) {
  auto spacing = std::make_unique<PeerLineSpacing>();
  for (const Line& line : GetParam().lines) {
    // No case expects this value, so a call that leaves the count unset fails the check below.
    uint32_t heldBack = UINT32_MAX;
    EXPECT_EQ(spacing->allow(key(line.address), Start + line.at * Second, Spacing, &heldBack), line.written)
        << line.address << " at " << line.at;
    EXPECT_EQ(heldBack, line.heldBack) << line.address << " at " << line.at;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, PeerLineSpacingTest,
                         ::testing::Values(SpacingCase{"firstOfAnAddressAtOnce",
                                                       {{"10.0.0.1", 0, true, 0}, {"10.0.0.2", 0, true, 0}}},
                                           SpacingCase{"burstFromOneAddress",
                                                       {{"10.0.0.1", 0, true, 0},
                                                        {"10.0.0.1", 0, false, 1},
                                                        {"10.0.0.1", 1, false, 2},
                                                        {"10.0.0.1", 4, false, 3},
                                                        {"10.0.0.1", 5, true, 3},
                                                        {"10.0.0.1", 6, false, 1}}},
                                           SpacingCase{"addressesApart",
                                                       {{"10.0.0.1", 0, true, 0},
                                                        {"10.0.0.2", 1, true, 0},
                                                        {"10.0.0.1", 2, false, 1},
                                                        {"10.0.0.2", 2, false, 1},
                                                        {"10.0.0.1", 5, true, 1},
                                                        {"10.0.0.2", 5, false, 2}}}),
                         [](const ::testing::TestParamInfo<SpacingCase>& param) { return param.param.name; });

// A full table gives up the address whose line is oldest, which then counts as new; the others
// keep their spacing.
TEST(PeerLineSpacingTableTest, NewAddressTakesThePlaceOfTheOldestLine) {
  auto spacing = std::make_unique<PeerLineSpacing>();
  uint32_t heldBack = 0;
  for (uint32_t number = 0; number < SpacedPeers; ++number) {
    // Dividing by 200 keeps the last part below 200 and every address distinct: number 200 becomes
    // 10.1.1.0.
    const std::string address = "10.1." + std::to_string(number / 200) + "." + std::to_string(number % 200);
    ASSERT_TRUE(spacing->allow(key(address), Start + (number == 0 ? 0 : Second), Spacing, &heldBack));
  }
  // This refusal must not renew the entry: its age still counts from the written line, so the next
  // new address replaces it.
  EXPECT_FALSE(spacing->allow(key("10.1.0.0"), Start + 2 * Second, Spacing, &heldBack));
  EXPECT_TRUE(spacing->allow(key("10.2.0.0"), Start + 2 * Second, Spacing, &heldBack));
  EXPECT_FALSE(spacing->allow(key("10.1.0.1"), Start + 2 * Second, Spacing, &heldBack));
  EXPECT_EQ(heldBack, 1u);
  // Forgotten with its count: its next line is written as a first one.
  EXPECT_TRUE(spacing->allow(key("10.1.0.0"), Start + 2 * Second, Spacing, &heldBack));
  EXPECT_EQ(heldBack, 0u);
}

}  // namespace
}  // namespace brantis
