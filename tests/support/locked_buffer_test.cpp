#include "support/locked_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace brantis {
namespace {

std::vector<uint8_t> contents(LockedBuffer& buffer) {
  CriticalSectionHold hold(buffer.criticalSection);
  return std::vector<uint8_t>(buffer.storage(), buffer.storage() + buffer.length());
}

TEST(LockedBuffer, GrowsByWholeStepsAndZeroFillsForNull) {
  LockedBuffer buffer(64);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.storage(), nullptr);

  const uint8_t first[3] = {1, 2, 3};
  ASSERT_EQ(buffer.append(first, 3), 1);
  EXPECT_EQ(buffer.capacity(), 64u);
  ASSERT_EQ(buffer.append(nullptr, 100), 1);
  EXPECT_EQ(buffer.capacity(), 128u);
  ASSERT_EQ(buffer.append(first, 0), 1);
  EXPECT_EQ(buffer.length(), 103u);
  // One append that needs several steps at once still lands on a whole step.
  ASSERT_EQ(buffer.append(nullptr, 200), 1);
  EXPECT_EQ(buffer.capacity(), 320u);

  const std::vector<uint8_t> bytes = contents(buffer);
  ASSERT_EQ(bytes.size(), 303u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[2], 3);
  for (size_t i = 3; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST(LockedBuffer, ConsumeFrontShiftsTheRestDown) {
  LockedBuffer buffer(4);
  const uint8_t bytes[6] = {10, 11, 12, 13, 14, 15};
  ASSERT_EQ(buffer.append(bytes, 6), 1);
  EXPECT_EQ(buffer.consumeFront(2), 2u);
  EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{12, 13, 14, 15}));
  EXPECT_EQ(buffer.consumeFront(10), 4u);
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_EQ(buffer.consumeFront(1), 0u);
  // Capacity only grows: the storage stays for the next append.
  EXPECT_EQ(buffer.capacity(), 8u);
}

TEST(LockedBuffer, RefusesALengthBeyond32BitsAndStaysUnchanged) {
  LockedBuffer buffer(64);
  const uint8_t byte = 7;
  ASSERT_EQ(buffer.append(&byte, 1), 1);
  EXPECT_EQ(buffer.append(&byte, UINT32_MAX), 0);
  // Fits 32 bits, but the next whole step would not.
  EXPECT_EQ(buffer.append(nullptr, UINT32_MAX - 10), 0);
  EXPECT_EQ(buffer.length(), 1u);
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_EQ(contents(buffer), std::vector<uint8_t>{7});
}

TEST(LockedBuffer, AGrowthStepOfZeroStillGrows) {
  LockedBuffer buffer(0);
  ASSERT_EQ(buffer.append(nullptr, 5), 1);
  EXPECT_EQ(buffer.length(), 5u);
  EXPECT_GE(buffer.capacity(), 5u);
}

// Appends and removals of changing sizes in turn, as an outbox sees them (small messages,
// 32 KiB replies, 128-byte sends), checked against a plain queue after every step. A buffer
// that is drained as fast as it fills must not keep growing.
TEST(LockedBuffer, InterleavedAppendsAndRemovalsKeepOrderAndContent) {
  LockedBuffer buffer(64);
  std::deque<uint8_t> expected;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  uint8_t value = 0;
  uint32_t longest = 0;
  for (int step = 0; step < 3000; ++step) {
    if (next(2) == 0) {
      const uint32_t sizes[] = {2, 6, 22, 128, 32767};
      const uint32_t count = sizes[next(5)];
      uint8_t piece[32767];
      for (uint32_t i = 0; i < count; ++i) {
        piece[i] = value;
        expected.push_back(value++);
      }
      ASSERT_EQ(buffer.append(piece, count), 1);
    } else {
      const uint32_t wanted = next(3) == 0 ? 40000 : 128;
      const uint32_t taken = buffer.consumeFront(wanted);
      ASSERT_EQ(taken, wanted < expected.size() ? wanted : expected.size());
      expected.erase(expected.begin(), expected.begin() + taken);
    }
    ASSERT_EQ(buffer.length(), expected.size()) << "step " << step;
    longest = buffer.length() > longest ? buffer.length() : longest;
    if (step % 97 == 0 || buffer.length() < 300) {
      ASSERT_EQ(contents(buffer), std::vector<uint8_t>(expected.begin(), expected.end())) << "step " << step;
    }
  }
  EXPECT_LE(buffer.capacity(), 2 * longest + 2 * 32767 + 64);
}

// One thread appends pieces of changing size while another drains the front in pieces
// of up to 128 bytes, as the send thread does; every byte must arrive once, in order.
TEST(LockedBuffer, BytesAppendedOnOneThreadArriveInOrderOnAnother) {
  constexpr uint32_t Total = 200000;
  LockedBuffer buffer(64);
  std::atomic<bool> appenderDone{false};
  std::atomic<bool> appendFailed{false};

  std::thread appender([&] {
    uint8_t piece[97];
    uint32_t sent = 0;
    for (uint32_t size = 1; sent < Total; size = size % 97 + 1) {
      const uint32_t count = size < Total - sent ? size : Total - sent;
      for (uint32_t i = 0; i < count; ++i) {
        piece[i] = static_cast<uint8_t>((sent + i) % 251);
      }
      if (buffer.append(piece, count) != 1) {
        appendFailed = true;
        break;
      }
      sent += count;
    }
    appenderDone = true;
  });

  uint32_t received = 0;
  uint32_t mismatches = 0;
  while (received < Total) {
    // Read before the length: whatever the appender had added by then is in the buffer.
    const bool finished = appenderDone;
    uint8_t piece[128];
    uint32_t count = 0;
    {
      // The drain takes the same lock as append, across the copy and the removal.
      CriticalSectionHold hold(buffer.criticalSection);
      count = buffer.length() < 128 ? buffer.length() : 128;
      if (count != 0) {
        std::memcpy(piece, buffer.storage(), count);
        EXPECT_EQ(buffer.consumeFront(count), count);
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      mismatches += piece[i] != static_cast<uint8_t>((received + i) % 251) ? 1 : 0;
    }
    received += count;
    if (count == 0) {
      if (finished) {
        break;
      }
      std::this_thread::yield();
    }
  }
  appender.join();

  EXPECT_FALSE(appendFailed);
  EXPECT_EQ(received, Total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(buffer.length(), 0u);
}

}  // namespace
}  // namespace brantis
