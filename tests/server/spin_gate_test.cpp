#include "server/spin_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace brantis {
namespace {

// Polls a condition every millisecond for at most limitMs; true once it holds.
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

TEST(SpinGate, HoldersOpenAndCloseTheGate) {
  SpinGate gate;
  {
    SharedHold first(gate);
    SharedHold second(gate);
    EXPECT_EQ(gate.readers.load(), 2);
    EXPECT_EQ(gate.writer.load(), 0);
  }
  {
    ExclusiveHold hold(gate);
    EXPECT_EQ(gate.writer.load(), 1);
    EXPECT_EQ(gate.readers.load(), 0);
  }
  EXPECT_EQ(gate.writer.load(), 0);
  EXPECT_EQ(gate.readers.load(), 0);
}

// Readers check a pair of plain words that writers change one after the other. The words are
// not atomic and the counters of who is inside are relaxed, so only the gate orders the
// threads: besides the explicit checks, ThreadSanitizer reports any access it failed to order.
TEST(SpinGate, WritersExcludeReadersAndEachOtherUnderContention) {
  constexpr uint32_t ReaderThreads = 4;
  constexpr uint32_t WriterThreads = 2;
  constexpr uint32_t ReaderPasses = 50000;
  constexpr uint32_t WriterPasses = 5000;

  SpinGate gate;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<int32_t> readersInside{0};
  std::atomic<int32_t> writersInside{0};
  std::atomic<uint32_t> violations{0};
  std::atomic<bool> go{false};
  const auto awaitGo = [&] {
    for (uint32_t look = 0; look < 10000 && !go.load(); ++look) {
      sleepMilliseconds(1);
    }
  };

  std::thread readers[ReaderThreads];
  for (std::thread& reader : readers) {
    reader = std::thread([&] {
      awaitGo();
      for (uint32_t pass = 0; pass < ReaderPasses; ++pass) {
        SharedHold hold(gate);
        readersInside.fetch_add(1, std::memory_order_relaxed);
        if (writersInside.load(std::memory_order_relaxed) != 0 || first != second) {
          violations.fetch_add(1, std::memory_order_relaxed);
        }
        readersInside.fetch_sub(1, std::memory_order_relaxed);
      }
    });
  }
  std::thread writers[WriterThreads];
  for (std::thread& writer : writers) {
    writer = std::thread([&] {
      awaitGo();
      for (uint32_t pass = 0; pass < WriterPasses; ++pass) {
        ExclusiveHold hold(gate);
        if (writersInside.fetch_add(1, std::memory_order_relaxed) != 0 ||
            readersInside.load(std::memory_order_relaxed) != 0) {
          violations.fetch_add(1, std::memory_order_relaxed);
        }
        ++first;
        // Keep the pair unequal for a moment, so that a reader let in now sees it.
        for (uint32_t pause = 0; pause < 50; ++pause) {
          pauseHint();
        }
        ++second;
        writersInside.fetch_sub(1, std::memory_order_relaxed);
      }
    });
  }
  go.store(true);
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(first, uint64_t{WriterThreads} * WriterPasses);
  EXPECT_EQ(second, first);
  EXPECT_EQ(gate.readers.load(), 0);
  EXPECT_EQ(gate.writer.load(), 0);
}

// While a reader stays inside, a writer backs off a few times and then keeps the gate closed
// while it waits for the reader to leave. A reader that arrives in that time must wait until
// the writer has been in and out; it must not slip past the waiting writer.
TEST(SpinGate, ReaderArrivingWhileWriterDrainsWaitsForTheWriter) {
  SpinGate gate;
  std::atomic<bool> writerInside{false};
  std::atomic<bool> writerDone{false};
  std::atomic<bool> lateReaderStarted{false};
  std::atomic<bool> lateReaderInside{false};
  std::atomic<bool> lateReaderSawWriterDone{false};

  gate.enterShared();
  std::thread writer([&] {
    gate.enterExclusive();
    writerInside.store(true);
    writerDone.store(true);
    gate.leaveExclusive();
  });

  // The writer's back-offs take a few instructions each; once the gate has read closed on
  // every look for a while, the writer is in its final attempt and keeps it closed.
  uint32_t closedLooks = 0;
  for (uint32_t look = 0; look < 10000 && closedLooks < 50; ++look) {
    closedLooks = gate.writer.load() != 0 ? closedLooks + 1 : 0;
    sleepMilliseconds(1);
  }
  EXPECT_FALSE(writerInside.load()) << "writer entered while a reader was inside";
  if (closedLooks != 50) {
    ADD_FAILURE() << "the writer never kept the gate closed";
    gate.leaveShared();
    writer.join();
    return;
  }

  std::thread lateReader([&] {
    lateReaderStarted.store(true);
    gate.enterShared();
    lateReaderSawWriterDone.store(writerDone.load());
    lateReaderInside.store(true);
    gate.leaveShared();
  });
  EXPECT_TRUE(waitUntil([&] { return lateReaderStarted.load(); }));
  sleepMilliseconds(20);
  EXPECT_FALSE(lateReaderInside.load()) << "reader slipped past the waiting writer";

  gate.leaveShared();
  EXPECT_TRUE(waitUntil([&] { return lateReaderInside.load(); }));
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerDone.load());
  EXPECT_TRUE(lateReaderSawWriterDone.load());
  EXPECT_EQ(gate.readers.load(), 0);
  EXPECT_EQ(gate.writer.load(), 0);
}

}  // namespace
}  // namespace brantis
