#include "server/thread_control.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "server/event_flags.h"

namespace brantis {
namespace {

template <typename Condition>
bool waitUntil(Condition condition, uint32_t limitMs = 10000) {
  for (uint32_t waited = 0; waited < limitMs; ++waited) {
    if (condition()) {
      return true;
    }
    sleepMilliseconds(1);
  }
  return condition();
}

struct Words {
  uint32_t finished;
  uint32_t started;
  uint32_t stopping;
  bool operator==(const Words&) const = default;
};

Words wordsOf(const ThreadControl& control) {
  return {control.finished.load(), control.started.load(), control.stopping.load()};
}

// An owner whose worker sleeps on its flags until the stop bit arrives, the way the session
// and multicast threads do. Like every owner it stops its thread before it goes, so a test
// that ends early never leaves a thread behind on a dead object.
struct Worker {
  ~Worker() { stop(); }

  ThreadControl control;
  EventFlags flags;
  uint32_t startSleepMs = 0;
  std::atomic<bool> bodyRan{false};
  std::atomic<uint32_t> wakes{0};
  std::atomic<uint32_t> afterSteps{0};
  std::atomic<bool> finishedBeforeAfterStep{false};

  static void body(void* owner) {
    Worker& worker = *static_cast<Worker*>(owner);
    worker.control.waitUntilStarted(worker.startSleepMs);
    worker.bodyRan.store(true);
    // Ordinary bits keep it going; the stop bit, or ten quiet seconds, end it.
    for (uint32_t round = 0; round < 1000; ++round) {
      if (static_cast<int32_t>(worker.flags.wait(10000)) <= 0) {
        break;
      }
    }
    worker.control.markFinished();
  }

  void stop() {
    control.stop(
        [this] {
          wakes.fetch_add(1);
          flags.signal(StopBit);
        },
        [this] {
          finishedBeforeAfterStep.store(control.finished.load() == 1);
          afterSteps.fetch_add(1);
          flags.drain();
        });
  }
};

TEST(ThreadControl, StopOfANeverStartedThreadReturnsAtOnce) {
  Worker worker;
  worker.stop();
  EXPECT_EQ(wordsOf(worker.control), (Words{0, 0, 0}));
  EXPECT_EQ(worker.wakes.load(), 0u);
  EXPECT_EQ(worker.afterSteps.load(), 0u);
  EXPECT_FALSE(worker.control.isRunning());
}

// Both ways of waiting for `started`: the tight loop and the 20 ms sleep.
class StartAndStop : public testing::TestWithParam<uint32_t> {};

TEST_P(StartAndStop, StopWakesTheThreadWaitsForItAndResetsTheWords) {
  Worker worker;
  worker.startSleepMs = GetParam();
  ASSERT_TRUE(worker.control.start(&Worker::body, &worker));
  EXPECT_EQ(worker.control.started.load(), 1u);
  EXPECT_TRUE(worker.control.isRunning());
  ASSERT_TRUE(waitUntil([&] { return worker.bodyRan.load(); }));
  EXPECT_TRUE(worker.control.isRunning());

  worker.flags.signal(0x1);  // ordinary work does not end the thread
  worker.stop();
  EXPECT_EQ(wordsOf(worker.control), (Words{0, 0, 0}));
  EXPECT_FALSE(worker.control.isRunning());
  EXPECT_EQ(worker.wakes.load(), 1u);
  EXPECT_EQ(worker.afterSteps.load(), 1u);
  EXPECT_TRUE(worker.finishedBeforeAfterStep.load());
  EXPECT_EQ(worker.flags.wait(0), 0u);

  // Stopped, the record starts a new thread like a fresh one.
  worker.bodyRan.store(false);
  ASSERT_TRUE(worker.control.start(&Worker::body, &worker));
  ASSERT_TRUE(waitUntil([&] { return worker.bodyRan.load(); }));
  worker.stop();
  EXPECT_EQ(wordsOf(worker.control), (Words{0, 0, 0}));
  EXPECT_EQ(worker.wakes.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(StartedWaits, StartAndStop, testing::Values(0u, 20u),
                         [](const testing::TestParamInfo<uint32_t>& test) {
                           return test.param == 0 ? std::string("TightLoop") : std::string("Sleeping");
                         });

TEST(ThreadControl, ThreadThatEndedByItselfIsNotRunningUntilTheNextStopResetsIt) {
  Worker worker;
  worker.flags.signal(StopBit);  // the body finds its stop bit at once and ends
  ASSERT_TRUE(worker.control.start(&Worker::body, &worker));
  ASSERT_TRUE(waitUntil([&] { return worker.control.finished.load() == 1; }));
  EXPECT_FALSE(worker.control.isRunning());
  EXPECT_EQ(wordsOf(worker.control), (Words{1, 1, 0}));

  worker.stop();
  EXPECT_EQ(wordsOf(worker.control), (Words{0, 0, 0}));
  EXPECT_EQ(worker.afterSteps.load(), 1u);
}

// The first stop's wake action holds it up until the second stop has been called; the
// second must not wake the thread again and must not return before `started` was reset,
// which the first does only after the thread has finished.
TEST(ThreadControl, SecondConcurrentStopReturnsOnlyAfterTheFirstReset) {
  Worker worker;
  ASSERT_TRUE(worker.control.start(&Worker::body, &worker));
  std::atomic<bool> firstWaking{false};
  std::atomic<bool> secondCalling{false};
  std::atomic<uint32_t> secondWakes{0};
  Words seenBySecond{9, 9, 9};

  std::thread first([&] {
    worker.control.stop([&] {
      firstWaking.store(true);
      waitUntil([&] { return secondCalling.load(); });
      sleepMilliseconds(30);  // give the second stop time to find this one in progress
      worker.flags.signal(StopBit);
    });
  });
  EXPECT_TRUE(waitUntil([&] { return firstWaking.load(); }));
  std::thread second([&] {
    secondCalling.store(true);
    worker.control.stop([&] { secondWakes.fetch_add(1); });
    seenBySecond = wordsOf(worker.control);
  });
  second.join();
  first.join();
  EXPECT_EQ(secondWakes.load(), 0u);
  EXPECT_EQ(seenBySecond.started, 0u);
  EXPECT_EQ(seenBySecond.finished, 0u);
  EXPECT_EQ(wordsOf(worker.control), (Words{0, 0, 0}));
}

// Thread creation is made to fail by asking for a default stack no system can map; the
// default is restored before the test ends.
TEST(ThreadControl, FailedStartLeavesTheWordsUnchanged) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  const bool configured =
      pthread_attr_setstacksize(&huge, size_t{1} << 62) == 0 && pthread_setattr_default_np(&huge) == 0;
  pthread_attr_destroy(&huge);
  if (!configured) {
    pthread_attr_destroy(&saved);
    GTEST_SKIP() << "this system does not accept an oversized default stack";
  }

  Worker worker;
  worker.flags.signal(StopBit);  // should a thread come up after all, it ends at once
  const bool started = worker.control.start(&Worker::body, &worker);
  const Words after = wordsOf(worker.control);
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
  if (started) {
    worker.stop();
    GTEST_SKIP() << "the system created a thread with an oversized stack";
  }
  EXPECT_EQ(after, (Words{0, 0, 0}));
  worker.stop();
  EXPECT_FALSE(worker.bodyRan.load());
  EXPECT_EQ(worker.wakes.load(), 0u);
}

}  // namespace
}  // namespace brantis
