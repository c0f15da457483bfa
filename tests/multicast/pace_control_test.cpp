/*
 * Feeds PaceControl finished passes with made-up durations and client reports, and reads back the
 * delay between datagrams, the size of the next pass and the loss it judged. No socket or clock is
 * involved, so the numbers decide the outcome. A pace carries over from one pass to the next until
 * reset, which makes the order of passes within a test matter. passEnded is expected to return
 * true where the delay changes and false where it stays, even if the next pass grows.
 */
#include "multicast/pace_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace brantis {
namespace {

constexpr int64_t Frequency = 10000000;  // 100 ns ticks, as the counter runs
constexpr uint32_t PacketSize = 1472;
// 1472 - 8 = 1464 bytes of data in a datagram; pass sizes are counted in these, not in whole
// datagrams.
constexpr uint32_t Payload = PacketSize - 8;

// A pass of `datagrams` sent at `perSecond` datagrams a second, as the multicast thread
// measures it.
bool pass(PaceControl& pace, uint64_t datagrams, double perSecond, const std::vector<PassReport>& reports) {
  // 5,000 datagrams at 400,000 a second take 12.5 ms, or 125,000 ticks. The cast cuts off a
  // fraction of a tick, so a measured rate can differ slightly from perSecond.
  const auto ticks = static_cast<uint64_t>(static_cast<double>(datagrams) * Frequency / perSecond);
  return pace.passEnded(datagrams, ticks, reports.data(), static_cast<uint32_t>(reports.size()));
}

std::vector<PassReport> losses(std::initializer_list<double> shares) {
  std::vector<PassReport> reports;
  for (double share : shares) {
    reports.push_back(PassReport{share, false});
  }
  return reports;
}

TEST(PaceControlTest, ANewMulticastProbesAtFullSpeedWithAShortPass) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  EXPECT_EQ(pace.delayTicks(), 0u);
  EXPECT_EQ(pace.passBytes(), PaceControl::ProbeBytes);
}

TEST(PaceControlTest, ALossyPassSetsThePaceBelowWhatGotThrough) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  // 400,000 datagrams a second sent, half of them lost: about 200,000 got through.
  EXPECT_TRUE(pass(pace, 5000, 400000, losses({0.5})));
  const double expected = 400000 * 0.5 * PaceControl::Headroom;
  EXPECT_NEAR(pace.datagramsPerSecond(), expected, expected * 0.01);
  // The delay is the pace turned over, ticks per second divided by datagrams per second; one tick
  // of slack covers rounding.
  EXPECT_NEAR(pace.delayTicks(), Frequency / expected, 1);
  // The next pass lasts about a second at that pace.
  EXPECT_NEAR(static_cast<double>(pace.passBytes()), expected * Payload * PaceControl::PassSeconds,
              expected * Payload * 0.01);
}

TEST(PaceControlTest, AFullSpeedPassWithoutLossKeepsFullSpeed) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  // Of two clients the better one is judged, so the loss that counts here is 0, not 0.001.
  EXPECT_FALSE(pass(pace, 5000, 300000, losses({0, 0.001})));
  EXPECT_EQ(pace.delayTicks(), 0u);
  EXPECT_GT(pace.passBytes(), PaceControl::ProbeBytes);
}

TEST(PaceControlTest, APacedPassWithoutLossRisesSlowlyAndNotBeyondWhatTheSenderReached) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  // The rise can be seen only from a pace, and a lossy pass is needed to set one: without loss the
  // control stays at full speed.
  pass(pace, 5000, 200000, losses({0.5}));
  const double paced = pace.datagramsPerSecond();
  EXPECT_TRUE(pass(pace, 5000, paced, losses({0})));
  EXPECT_NEAR(pace.datagramsPerSecond(), paced * (1 + PaceControl::RiseShare), paced * 0.001);
  // The sender itself reached only half the aim: the aim stays where it is, neither running
  // away from what is sent nor taken for a narrower path.
  const double aim = pace.datagramsPerSecond();
  EXPECT_FALSE(pass(pace, 5000, aim / 2, losses({0})));
  EXPECT_DOUBLE_EQ(pace.datagramsPerSecond(), aim);
  // A loss while paced is judged against the pace, not the slower measured rate.
  EXPECT_TRUE(pass(pace, 5000, aim / 2, losses({0.1})));
  // A tenth lost leaves 0.9 of the aim before Headroom; reckoned from the measured rate it would
  // be 0.45.
  EXPECT_NEAR(pace.datagramsPerSecond(), aim * 0.9 * PaceControl::Headroom, aim * 0.001);
}

struct RankCase {
  const char* what;
  std::vector<double> shares;
  double judged;
};

class PaceControlRank : public ::testing::TestWithParam<RankCase> {};

// The judged loss is one of the reported shares, not an average, so it can be compared exactly.
// Among five clients it is the second worst: a lone 0.6 is passed over for 0.01, but with another
// client at 0.2 the result is 0.2.
TEST_P(PaceControlRank, JudgesTheClientAtTheHighRankNotTheWorst) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  std::vector<PassReport> reports;
  for (double share : GetParam().shares) {
    reports.push_back(PassReport{share, false});
  }
  pass(pace, 5000, 300000, reports);
  EXPECT_DOUBLE_EQ(pace.judgedLoss(), GetParam().judged) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    PaceControl, PaceControlRank,
    ::testing::Values(RankCase{"one client is judged by itself", {0.3}, 0.3},
                      RankCase{"of two, the better one", {0.6, 0.01}, 0.01},
                      RankCase{"one slow machine in five is outvoted", {0, 0.6, 0, 0.01, 0}, 0.01},
                      RankCase{"two lossy ones in five are not", {0.2, 0.6, 0, 0.01, 0}, 0.2},
                      RankCase{"ties are one value", {0.1, 0.1, 0.1}, 0.1},
                      RankCase{"twenty clients: the fifth worst",
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.05, 0.1, 0.2, 0.3, 0.4},
                               0.05}));

TEST(PaceControlTest, ABusyClientCountsAsALossyOne) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  std::vector<PassReport> reports{PassReport{0, true}};
  EXPECT_TRUE(pass(pace, 5000, 300000, reports));
  // The client reported no loss at all; being busy alone counts as BusyShare, and that is enough
  // to leave full speed.
  EXPECT_DOUBLE_EQ(pace.judgedLoss(), PaceControl::BusyShare);
  EXPECT_GT(pace.delayTicks(), 0u);
}

TEST(PaceControlTest, TheOperatorsDelayIsTheFloor) {
  PaceControl pace;
  const uint32_t floor = 500;  // 50 us: 20,000 datagrams a second at most
  pace.reset(Frequency, PacketSize, floor);
  EXPECT_EQ(pace.delayTicks(), floor);
  // 20,000 a second is exactly the pace of a 500-tick delay, so the sender reaches its aim in each
  // round and nothing but the floor holds back the rise.
  for (int round = 0; round < 50; ++round) {
    pass(pace, 5000, 20000, losses({0}));
    EXPECT_GE(pace.delayTicks(), floor);
  }
  pass(pace, 5000, 20000, losses({0.5}));
  EXPECT_GT(pace.delayTicks(), floor);
}

TEST(PaceControlTest, EmptyPassesAndNoReportsChangeNothing) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  const std::vector<PassReport> reports = losses({0.5});
  // Each call lacks one thing: datagrams, elapsed ticks or reports. The share of 0.5 would slow
  // the pace if any of them were counted.
  EXPECT_FALSE(pace.passEnded(0, 1000, reports.data(), 1));
  EXPECT_FALSE(pace.passEnded(10, 0, reports.data(), 1));
  EXPECT_FALSE(pace.passEnded(10, 1000, reports.data(), 0));
  EXPECT_EQ(pace.delayTicks(), 0u);
  EXPECT_EQ(pace.passBytes(), PaceControl::ProbeBytes);
}

TEST(PaceControlTest, PassesStayWithinTheirBoundsAndTheRateAboveItsFloor) {
  PaceControl pace;
  pace.reset(Frequency, PacketSize, 0);
  // One in a hundred of 1,000 datagrams a second leaves about ten, low enough to meet the lower
  // bounds.
  pass(pace, 5000, 1000, losses({0.99}));
  EXPECT_EQ(pace.passBytes(), PaceControl::MinPassBytes);
  EXPECT_GE(pace.datagramsPerSecond(), PaceControl::MinDatagramsPerSecond);
  pace.reset(Frequency, PacketSize, 0);
  // 5,000,000 datagrams of 1,464 bytes are about 7.3 GB a second, enough to meet the upper bound
  // on a pass.
  pass(pace, 5000, 5e6, losses({0}));
  EXPECT_EQ(pace.passBytes(), PaceControl::MaxPassBytes);
}

}  // namespace
}  // namespace brantis
