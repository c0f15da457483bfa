#include "server/event_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace brantis {
namespace {

// A safety limit for waits that a correct implementation always ends early; it only keeps
// a faulty one from hanging the run.
constexpr uint32_t SafetyTimeoutMs = 10000;

class FlagsWithoutEvent : public EventFlags {
 public:
  FlagsWithoutEvent() : EventFlags(WithoutEvent{}) {}
};

TEST(EventFlags, FlagsWithoutEventIgnoreSignalsAndReturnZero) {
  FlagsWithoutEvent flags;
  EXPECT_FALSE(flags.isValid());
  flags.signal(0x1);
  EXPECT_EQ(flags.wait(0), 0u);
  EXPECT_EQ(flags.wait(SafetyTimeoutMs), 0u);
  flags.drain();
}

TEST(EventFlags, SignalBeforeWaitIsReturnedAtOnce) {
  EventFlags flags;
  ASSERT_TRUE(flags.isValid());
  flags.signal(0x200);
  EXPECT_EQ(flags.wait(SafetyTimeoutMs), 0x200u);
  EXPECT_EQ(flags.wait(0), 0u);
}

TEST(EventFlags, SignalsBeforeOneWaitAreReturnedTogether) {
  EventFlags flags;
  flags.signal(0x1);
  flags.signal(0x200);
  flags.signal(0x1);
  EXPECT_EQ(flags.wait(0), 0x201u);
  EXPECT_EQ(flags.wait(0), 0u);
}

TEST(EventFlags, StopBitReadsNegative) {
  EventFlags flags;
  flags.signal(0x80000000);
  flags.signal(0x1);
  EXPECT_LT(static_cast<int32_t>(flags.wait(0)), 0);
}

TEST(EventFlags, PollAndShortWaitWithNothingPendingReturnZero) {
  EventFlags flags;
  EXPECT_EQ(flags.wait(0), 0u);
  EXPECT_EQ(flags.wait(5), 0u);
  // A wake-up without bits is waited out, and the wait then times out empty.
  flags.signal(0);
  EXPECT_EQ(flags.wait(5), 0u);
}

TEST(EventFlags, DrainDiscardsEveryPendingBit) {
  EventFlags flags;
  flags.drain();
  flags.signal(0x8);
  flags.signal(0x80000000);
  flags.drain();
  EXPECT_EQ(flags.wait(0), 0u);
  flags.signal(0x10);
  EXPECT_EQ(flags.wait(0), 0x10u);
}

// An unlimited wait must sleep through a wake-up that brings no bits and return only the
// bits that follow it.
TEST(EventFlags, UnlimitedWaitReturnsOnlyOnBits) {
  EventFlags flags;
  std::atomic<bool> waiting{false};
  std::thread signaller([&] {
    for (uint32_t look = 0; look < 1000 && !waiting.load(); ++look) {
      sleepMilliseconds(1);
    }
    sleepMilliseconds(20);
    flags.signal(0);
    sleepMilliseconds(20);
    flags.signal(0x40);
  });
  waiting.store(true);
  EXPECT_EQ(flags.wait(InfiniteWait), 0x40u);
  signaller.join();
}

// A partner signals two bits in quick succession, then waits for an acknowledgement. Now and
// then the second signal lands while the waiter is taking the first: it must be taken then or
// wake the next wait, never be left pending behind a reset event. A lost signal runs into the safety
// limit and fails the round.
TEST(EventFlags, SignalsInQuickSuccessionAreNeverLost) {
  constexpr uint32_t Rounds = 20000;
  EventFlags flags;
  EventFlags acknowledgements;
  std::atomic<bool> partnerGaveUp{false};
  std::thread partner([&] {
    for (uint32_t round = 0; round < Rounds; ++round) {
      flags.signal(0x1);
      // A gap that sweeps over the few microseconds the waiter needs to wake and take bits.
      for (uint32_t pause = 0; pause < (round % 256) * 8; ++pause) {
        pauseHint();
      }
      flags.signal(0x2);
      if (acknowledgements.wait(SafetyTimeoutMs) != 0x4) {
        partnerGaveUp.store(true);
        return;
      }
    }
  });
  uint32_t round = 0;
  for (; round < Rounds; ++round) {
    uint32_t seen = 0;
    for (uint32_t look = 0; look < 2 && seen != 0x3; ++look) {
      seen |= flags.wait(SafetyTimeoutMs);
    }
    if (seen != 0x3) {
      break;
    }
    acknowledgements.signal(0x4);
  }
  if (round != Rounds) {
    acknowledgements.signal(0x8);  // lets the partner leave at once
  }
  partner.join();
  EXPECT_EQ(round, Rounds) << "a signal was lost";
  EXPECT_FALSE(partnerGaveUp.load());
}

// Several signallers at once, one waiter: every bit signalled is taken by some wait.
TEST(EventFlags, ConcurrentSignalsAllReachTheWaiter) {
  constexpr uint32_t Signallers = 4;
  constexpr uint32_t Repeats = 2000;
  EventFlags flags;
  std::thread threads[Signallers];
  for (uint32_t t = 0; t < Signallers; ++t) {
    threads[t] = std::thread([&flags, t] {
      for (uint32_t i = 0; i < Repeats; ++i) {
        flags.signal(1u << t);
      }
      flags.signal(0x100u << t);  // this signaller's last word
    });
  }
  constexpr uint32_t AllDone = ((1u << Signallers) - 1) << 8;
  uint32_t seen = 0;
  while ((seen & AllDone) != AllDone) {
    const uint32_t taken = flags.wait(SafetyTimeoutMs);
    if (taken == 0) {
      break;
    }
    seen |= taken;
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(seen, AllDone | ((1u << Signallers) - 1));
}

}  // namespace
}  // namespace brantis
