/*
 * Feeds AuthThrottle counter values chosen by the tests instead of a real clock, so locks, replays
 * and refusal lines can be checked at the exact tick where an answer changes. The fixture builds a
 * new throttle for each test, so no count or lock carries over. Peers come in two forms: a
 * PeerKey, which leaves out the port, for locks, standings and refusal lines, and a full socket
 * address for accepted digests and replays. noteFailure builds the state that isLocked and
 * standingOf read; noteAccepted clears an address's failures and records the digest that isReplay
 * looks for.
 */
#include "server/auth_throttle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "socket_address_support.h"

namespace brantis {
namespace {

using test_support::ipv4Address;
using test_support::ipv6Address;

// Times are counter ticks, so a lock of 3600 * Second lasts one hour.
constexpr uint64_t Second = CounterFrequency;
// Far from zero, as the counter is on a running machine.
constexpr uint64_t Start = 1000 * Second;

// The two digests differ at every position, so comparing any single byte is enough to tell them
// apart.
const uint8_t DigestA[Md5DigestSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t DigestB[Md5DigestSize] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The port is a fixed 1 because locks and standings go by address alone; where the port matters,
// the tests pass a full address instead.
PeerKey key(const char* address) { return peerKeyOf(ipv4Address(address, 1)); }

// The tables are large; the heap keeps them off the test's stack.
class AuthThrottleTest : public ::testing::Test {
 protected:
  std::unique_ptr<AuthThrottle> throttle = std::make_unique<AuthThrottle>();

  // Drops the remaining time that isLocked gives through its last argument, for checks that need
  // only yes or no.
  bool locked(const PeerKey& peer, uint64_t now) {
    uint64_t left = 0;
    return throttle->isLocked(peer, now, &left);
  }
};

// Each wrong digest is noted at a moment when the address is not locked, as the session
// logic checks digests only then.
TEST_F(AuthThrottleTest, LockStartsAfterAFewFailuresAndDoublesUpToItsLongest) {
  // failures is the running total to reach, not a number to add; lock is what the last of those
  // failures must start.
  struct Step {
    uint32_t failures;
    uint64_t lock;
  };
  // From the third failure on, the lock is 2^(failures - 3) seconds, held to 3600: the 14th gives
  // 2^11 = 2048, while the 15th would give 4096 and is cut. The jump to 40 checks that many more
  // doublings do not wrap round to a short lock.
  const Step steps[] = {{1, 0},
                        {2, 0},
                        {3, 1 * Second},
                        {4, 2 * Second},
                        {5, 4 * Second},
                        {6, 8 * Second},
                        {14, 2048 * Second},
                        {15, 3600 * Second},
                        {16, 3600 * Second},
                        {40, 3600 * Second}};
  const PeerKey guesser = key("192.0.2.7");
  uint64_t now = Start;
  // Carried over from step to step, so a step notes only what is missing: going from 6 to 14 adds
  // eight failures.
  uint32_t noted = 0;
  for (const Step& step : steps) {
    FailureOutcome outcome{};
    while (noted < step.failures) {
      outcome = throttle->noteFailure(guesser, now);
      ++noted;
      // Moves to the tick at which the new lock ends, so the next failure falls outside it. The
      // first two failures start no lock and leave the time where it is.
      now += outcome.lockTicks;
    }
    SCOPED_TRACE(step.failures);
    EXPECT_EQ(outcome.failures, step.failures);
    EXPECT_EQ(outcome.lockTicks, step.lock);
    if (step.lock != 0) {
      uint64_t left = 0;
      // The end of a lock is exclusive: one tick earlier it still holds with one tick left, and at
      // now itself it is over.
      EXPECT_TRUE(throttle->isLocked(guesser, now - 1, &left));
      EXPECT_EQ(left, 1u);
    }
    EXPECT_FALSE(locked(guesser, now));
  }
}

TEST_F(AuthThrottleTest, ALockHoldsOnlyItsOwnAddressAndASuccessEndsIt) {
  const PeerKey guesser = key("192.0.2.7");
  for (int i = 0; i < 3; ++i) {
    throttle->noteFailure(guesser, Start);
  }
  EXPECT_TRUE(locked(guesser, Start));
  // The same host through the dual-stack listener is the same address.
  EXPECT_TRUE(locked(peerKeyOf(ipv6Address("::ffff:192.0.2.7", 9)), Start));
  EXPECT_FALSE(locked(key("192.0.2.8"), Start));
  EXPECT_FALSE(locked(peerKeyOf(ipv6Address("::ffff:c000:208", 9)), Start));

  // The success comes from port 4000 although the failures were noted under port 1: it clears the
  // address whatever the port.
  throttle->noteAccepted(ipv4Address("192.0.2.7", 4000), DigestA, 1, Start);
  EXPECT_FALSE(locked(guesser, Start));
  EXPECT_EQ(throttle->noteFailure(guesser, Start).failures, 1u) << "the count starts again";
}

TEST_F(AuthThrottleTest, ADigestCountsAsReplayedOnlyFromItsAddressAndPortOnAnotherConnection) {
  const sockaddr_storage victim = ipv4Address("192.0.2.20", 50000);
  throttle->noteAccepted(victim, DigestA, 7, Start);
  struct Case {
    const char* name;
    sockaddr_storage address;
    const uint8_t* digest;
    uint64_t clientId;
    uint64_t at;
    bool replay;
  };
  // The window is half open: one tick before its full length the digest still counts as replayed,
  // at the full length it no longer does. Connection 7 brought the digest itself, so only another
  // id, here 8, can replay it.
  const Case cases[] = {
      {"same address and port, new connection", victim, DigestA, 8, Start + Second, true},
      {"through the dual-stack listener", ipv6Address("::ffff:192.0.2.20", 50000), DigestA, 8, Start, true},
      {"near the window's end", victim, DigestA, 8, Start + ReplayWindowSeconds * Second - 1, true},
      {"after the window", victim, DigestA, 8, Start + ReplayWindowSeconds * Second, false},
      {"the same connection again", victim, DigestA, 7, Start + Second, false},
      {"another port", ipv4Address("192.0.2.20", 50001), DigestA, 8, Start, false},
      {"another address", ipv4Address("192.0.2.21", 50000), DigestA, 8, Start, false},
      {"another digest (a new password)", victim, DigestB, 8, Start, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case holds a bare pointer, which has lost the array's size; the copy is an array of
    // Md5DigestSize bytes again.
    uint8_t digest[Md5DigestSize];
    std::memcpy(digest, c.digest, Md5DigestSize);
    EXPECT_EQ(throttle->isReplay(c.address, digest, c.clientId, c.at), c.replay);
  }
}

// A stranger with more addresses than the table holds pushes out, in each set, the entries
// seen longest ago, and nothing grows: the newest addresses stay locked, and so does the record
// of their network, which every failure refreshes.
TEST_F(AuthThrottleTest, TablesKeepTheirSizeAndGiveUpTheirOldestEntries) {
  // All in one IPv6 /64.
  auto spoofed = [](uint32_t number) {
    // The first eight bytes, the /64, are the same for each number; the number goes into the host
    // half. Its byte order does not matter, as the addresses only have to differ.
    PeerKey peer{};
    peer.family = 6;
    peer.bytes[0] = 0x20;
    peer.bytes[1] = 0x01;
    std::memcpy(peer.bytes + 8, &number, sizeof(number));
    return peer;
  };
  constexpr uint32_t Spoofed = 2 * ThrottledAddresses;
  for (uint32_t number = 0; number < Spoofed; ++number) {
    // Three failures start a lock of one second. A higher number is noted at a later tick, which
    // makes it the more recently seen entry. An unlocked address is read below as one that lost
    // its entry, so the Spoofed ticks must be shorter than that second.
    for (int i = 0; i < 3; ++i) {
      throttle->noteFailure(spoofed(number), Start + number);
    }
  }
  const uint64_t now = Start + Spoofed;
  uint32_t stillLocked = 0;
  for (uint32_t number = 0; number < Spoofed; ++number) {
    stillLocked += locked(spoofed(number), now) ? 1 : 0;
  }
  // The bounds come from the table's shape. With 8 places in sets of 2, for example, at most 7
  // addresses could stay locked, and at least 8 - 8 / 2 = 4, which allows one place short in each
  // set.
  EXPECT_LE(stillLocked, ThrottledAddresses - 1) << "one place holds the network";
  EXPECT_GE(stillLocked, ThrottledAddresses - ThrottledAddresses / ThrottledWays) << "every set filled";
  EXPECT_FALSE(locked(spoofed(0), now)) << "the oldest entry made room";
  // The mark of a failure outlives the lock entry, so losing the entry ends the lock but not the
  // poorer standing.
  EXPECT_EQ(throttle->standingOf(spoofed(0)), Standing::Failed) << "its failure is still marked";
  EXPECT_TRUE(locked(spoofed(Spoofed - 1), now));
  // This number is one past the last that failed, so it shows what the network's record alone
  // gives.
  EXPECT_EQ(throttle->standingOf(spoofed(Spoofed)), Standing::NetworkFailed);
  EXPECT_EQ(throttle->standingOf(spoofed(Spoofed - 1)), Standing::Failed);

  // The inclusive bound notes one digest more than are remembered, so exactly the first, from port
  // 1000, is pushed out.
  for (uint32_t number = 0; number <= RememberedDigests; ++number) {
    throttle->noteAccepted(ipv4Address("192.0.2.30", static_cast<uint16_t>(1000 + number)), DigestA, number,
                           Start + number);
  }
  const uint64_t later = Start + RememberedDigests + 1;
  EXPECT_FALSE(throttle->isReplay(ipv4Address("192.0.2.30", 1000), DigestA, 99999, later));
  EXPECT_TRUE(throttle->isReplay(ipv4Address("192.0.2.30", 1001), DigestA, 99999, later));
  EXPECT_TRUE(throttle->isReplay(ipv4Address("192.0.2.30", static_cast<uint16_t>(1000 + RememberedDigests)),
                                 DigestA, 99999, later));
}

// A wrong digest marks its address and its network (IPv4 /24, IPv6 /64), never a neighbour's
// address; so does an attempt turned away unchecked, for the address only; a right one clears
// only its own address.
TEST_F(AuthThrottleTest, StandingRanksAnAddressByItsOwnFailuresThenItsNetworks) {
  // One failure each is too few for a lock, so only the standing changes.
  throttle->noteFailure(key("192.0.2.7"), Start);
  throttle->noteFailure(peerKeyOf(ipv6Address("2001:db8:0:1::5", 1)), Start);
  struct Case {
    const char* name;
    sockaddr_storage address;
    Standing standing;
  };
  const Case cases[] = {
      {"the failed address", ipv4Address("192.0.2.7", 9), Standing::Failed},
      {"the same address mapped", ipv6Address("::ffff:192.0.2.7", 9), Standing::Failed},
      {"a neighbour in its /24", ipv4Address("192.0.2.200", 9), Standing::NetworkFailed},
      {"the next /24", ipv4Address("192.0.3.7", 9), Standing::Clean},
      {"an IPv6 neighbour in its /64", ipv6Address("2001:db8:0:1::77", 9), Standing::NetworkFailed},
      {"the next /64", ipv6Address("2001:db8:0:2::5", 9), Standing::Clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(throttle->standingOf(peerKeyOf(c.address)), c.standing);
  }
  throttle->noteAccepted(ipv4Address("192.0.2.7", 9), DigestA, 1, Start + 1);
  // Its own failure is cleared but that of its /24 is not, so it ranks like any neighbour there.
  EXPECT_EQ(throttle->standingOf(key("192.0.2.7")), Standing::NetworkFailed);
  // Turned away for want of a turn, a neighbour ranks as failed, until it gets in.
  throttle->noteTurnedAway(key("192.0.2.200"), Start + 1);
  EXPECT_EQ(throttle->standingOf(key("192.0.2.200")), Standing::Failed);
  throttle->noteAccepted(ipv4Address("192.0.2.200", 9), DigestB, 2, Start + 1);
  EXPECT_EQ(throttle->standingOf(key("192.0.2.200")), Standing::NetworkFailed);
  const FailureOutcome again = throttle->noteFailure(key("192.0.2.7"), Start + 2);
  EXPECT_EQ(again.failures, 1u);
  // The success reset the count but not the time: the failure noted at Start is still given as the
  // previous one.
  EXPECT_EQ(again.previousFailure, Start);
}

TEST_F(AuthThrottleTest, RefusalLinesAreSpacedPerAddressAndCountWhatWasHeldBack) {
  const PeerKey guesser = key("192.0.2.7");
  const PeerKey other = key("192.0.2.8");
  struct Look {
    const PeerKey* peer;
    uint64_t at;
    bool written;
    uint32_t heldBack;
  };
  const uint64_t spacing = RefusalLineSpacingSeconds * Second;
  // A written line reports the count and restarts it: the two held back before Start + spacing
  // come out with that line, and the next one held back counts as 1. The other address has a
  // spacing of its own, so it may write at Start + 2.
  const Look looks[] = {
      {&guesser, Start, true, 0},           {&guesser, Start + 1, false, 1},
      {&other, Start + 2, true, 0},         {&guesser, Start + spacing - 1, false, 2},
      {&guesser, Start + spacing, true, 2}, {&guesser, Start + spacing + 1, false, 1},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.at - Start);
    // No look expects 99, so a call that leaves the count unset fails the check.
    uint32_t heldBack = 99;
    EXPECT_EQ(throttle->mayLogRefusal(*look.peer, look.at, &heldBack), look.written);
    EXPECT_EQ(heldBack, look.heldBack);
  }
}

}  // namespace
}  // namespace brantis
