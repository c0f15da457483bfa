/*
 * Follows client events from postClientEvent through the window message sink into a
 * ClientEventQueue and out again, checking what a snapshot carries, the order of delivery and who
 * frees what. The fixture installs its static record function as the sink; record copies the
 * snapshot into queue_ during the call and logs the message under mutex_. The tests take the
 * copies with takeFront and give each one back with freeClientSnapshot. The last test posts from
 * four threads while its own thread drains the queue.
 */
#include "server/client_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/client_event_queue.h"
#include "server/client_slot.h"
#include "server/window_messages.h"

namespace brantis {
namespace {

// lParam is kept only as a number to compare with zero: the snapshot it pointed to lasts for the
// posting call, so it must not be read through this record.
struct Posted {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

// Records every posted window message and keeps a copy of each client event's snapshot, as
// a front-end does, in its own queue.
class ClientEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { installWindowMessageSink(&ClientEventsTest::record, this); }
  // Without this, a later post would call record with a pointer to a destroyed test object.
  void TearDown() override { installWindowMessageSink(nullptr, nullptr); }

  static void record(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* self = static_cast<ClientEventsTest*>(context);
    if (message == MSG_CLIENT_EVENT && lParam != 0) {
      // The copy is made before record returns, as the posted snapshot is not kept beyond the
      // call. It is made outside mutex_, which guards posted_ alone; the queue has to cope by
      // itself with several threads pushing while another takes.
      EXPECT_TRUE(self->queue_.pushCopy(*reinterpret_cast<const ClientSnapshot*>(lParam)));
    }
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->posted_.push_back({message, wParam, lParam});
  }

  // Returns a copy, so the caller can walk it without holding mutex_.
  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return posted_;
  }

  ClientEventQueue queue_;

  // The id and the two counts all differ (42, 3 and 5), so fields swapped on the way into a
  // snapshot would show.
  static ClientSlot readySlot() {
    ClientSlot slot{};
    slot.clientId = 42;
    auto* in = reinterpret_cast<sockaddr_in*>(&slot.peerAddress);
    in->sin_family = AF_INET;
    in->sin_port = htons(50000);
    inet_pton(AF_INET, "192.168.0.20", &in->sin_addr);
    slot.peerAddressLength = sizeof(sockaddr_in);
    slot.flags = Ready | OpRestore;
    slot.lostCount = 3;
    slot.waitCount = 5;
    // The bytes C3 A9 are one character in UTF-8, U+00E9, so these 12 bytes must become 11 UTF-16
    // units in the snapshot.
    std::strcpy(slot.program, "caf\xC3\xA9 imager");
    return slot;
  }

 private:
  std::mutex mutex_;
  std::vector<Posted> posted_;
};

// Compares the whole storage, not just the family, so a port or address left behind counts as not
// zeroed.
bool isZeroed(const sockaddr_storage& address) {
  const sockaddr_storage zero{};
  return std::memcmp(&address, &zero, sizeof(zero)) == 0;
}

TEST_F(ClientEventsTest, SnapshotCarriesStateAndOnlyTheCodesExtra) {
  const ClientSlot slot = readySlot();
  // Needs the codes to be consecutive. The checks after the loop pin them to 1 to 7, since seven
  // messages must arrive with wParam equal to i + 1.
  for (uint32_t code = ClientAdded; code <= ClientStateChanged; ++code) {
    postClientEvent(slot, code);
    ClientSnapshot* snapshot = queue_.takeFront();
    ASSERT_NE(snapshot, nullptr) << code;
    EXPECT_EQ(snapshot->code, code);
    EXPECT_EQ(snapshot->clientId, 42u);
    EXPECT_EQ(snapshot->flags, Ready | OpRestore);
    EXPECT_EQ(snapshot->lostCount, 3u);
    EXPECT_EQ(snapshot->waitCount, 5u);
    if (code == ClientAdded) {
      EXPECT_EQ(std::memcmp(&snapshot->peerAddress, &slot.peerAddress, sizeof(slot.peerAddress)), 0);
    } else {
      EXPECT_TRUE(isZeroed(snapshot->peerAddress)) << code;
    }
    if (code == ClientBecameReady) {
      // Must be fatal: the next line builds a string from this pointer, which is undefined for
      // null.
      ASSERT_NE(snapshot->program, nullptr);
      EXPECT_EQ(std::u16string(snapshot->program), u"caf\u00e9 imager");
    } else {
      EXPECT_EQ(snapshot->program, nullptr) << code;
    }
    freeClientSnapshot(snapshot);
  }
  const std::vector<Posted> messages = posted();
  ASSERT_EQ(messages.size(), 7u);
  for (uint32_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].message, MSG_CLIENT_EVENT);
    EXPECT_EQ(messages[i].wParam, i + 1);
    EXPECT_NE(messages[i].lParam, 0);  // the snapshot, for the call
  }
}

TEST_F(ClientEventsTest, ProgramWithoutTerminatorIsCutAtItsField) {
  ClientSlot slot = readySlot();
  // No zero byte is left in the field, so the reading has to stop at the field's size. The result
  // is one character shorter than the field, which leaves room for the terminator.
  std::memset(slot.program, 'p', sizeof(slot.program));
  postClientEvent(slot, ClientBecameReady);
  ClientSnapshot* snapshot = queue_.takeFront();
  ASSERT_NE(snapshot, nullptr);
  ASSERT_NE(snapshot->program, nullptr);
  EXPECT_EQ(std::u16string(snapshot->program), std::u16string(ProgramCapacity - 1, u'p'));
  freeClientSnapshot(snapshot);
}

TEST_F(ClientEventsTest, SnapshotsLeaveInTheOrderTheyCame) {
  ClientSlot slot = readySlot();
  const uint32_t codes[] = {ClientAdded, ClientStateChanged, ClientBecameReady, RecastCounted, ClientRemoved};
  for (uint32_t code : codes) {
    slot.lostCount = code;  // marks each snapshot
    postClientEvent(slot, code);
  }
  for (uint32_t code : codes) {
    ClientSnapshot* snapshot = queue_.takeFront();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->lostCount, code);
    freeClientSnapshot(snapshot);
  }
  EXPECT_EQ(queue_.takeFront(), nullptr);
}

// Taking and refilling in waves crosses the points where the taken front is cut off: the
// order must hold across them, and what is still queued must be freed by clear.
TEST_F(ClientEventsTest, OrderHoldsWhileTheQueueIsTakenAndRefilled) {
  ClientSlot slot = readySlot();
  // Each pair is {posted, taken}. The queue holds 30, 0, 64, 7 and 57 snapshots after the five
  // waves, so it runs empty once on the way and has 57 left at the end.
  const uint32_t waves[][2] = {{100, 70}, {1, 31}, {64, 0}, {3, 60}, {200, 150}};
  // Hides the fixture's posted() within this test. Both counters run on across the waves, so a
  // lost, doubled or swapped snapshot shows as a wrong lostCount.
  uint32_t posted = 0;
  uint32_t taken = 0;
  for (const auto& wave : waves) {
    for (uint32_t i = 0; i < wave[0]; ++i) {
      slot.lostCount = posted++;
      postClientEvent(slot, RecastCounted);
    }
    for (uint32_t i = 0; i < wave[1]; ++i) {
      ClientSnapshot* snapshot = queue_.takeFront();
      ASSERT_NE(snapshot, nullptr) << taken;
      EXPECT_EQ(snapshot->lostCount, taken++);
      freeClientSnapshot(snapshot);
    }
  }
  // 368 posted less 311 taken: clear must have something to free, or the check after it would
  // prove nothing.
  ASSERT_LT(taken, posted);
  queue_.clear();
  EXPECT_EQ(queue_.takeFront(), nullptr);
  // The queue has to work again after clear, and the new snapshot must come first with none of the
  // 57 before it.
  slot.lostCount = 7;
  postClientEvent(slot, RecastCounted);
  ClientSnapshot* snapshot = queue_.takeFront();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->lostCount, 7u);
  freeClientSnapshot(snapshot);
}

// A post that nobody hears is harmless and leaves nothing behind.
TEST_F(ClientEventsTest, EventWithoutASinkGoesNowhere) {
  installWindowMessageSink(nullptr, nullptr);
  postClientEvent(readySlot(), ClientBecameReady);
  EXPECT_EQ(queue_.takeFront(), nullptr);
  EXPECT_TRUE(posted().empty());
}

TEST_F(ClientEventsTest, ACopyOwnsItsProgramText) {
  const ClientSlot slot = readySlot();
  postClientEvent(slot, ClientBecameReady);
  ClientSnapshot* kept = queue_.takeFront();
  ASSERT_NE(kept, nullptr);
  ClientSnapshot* copy = copyClientSnapshot(*kept);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->program, nullptr);
  // If the text were shared, freeing kept would leave copy->program pointing at freed memory, and
  // the comparison after that would read it.
  EXPECT_NE(copy->program, kept->program);
  freeClientSnapshot(kept);
  EXPECT_EQ(std::u16string(copy->program), u"caf\u00e9 imager");
  EXPECT_EQ(copy->clientId, 42u);
  freeClientSnapshot(copy);
}

TEST_F(ClientEventsTest, ClearFreesEverythingQueued) {
  for (int i = 0; i < 40; ++i) {
    // This code is the one that brings program text, so clear has to free the text along with each
    // snapshot. The check below shows only that the queue is empty; a leak would show only under a
    // leak checker.
    postClientEvent(readySlot(), ClientBecameReady);
  }
  queue_.clear();
  EXPECT_EQ(queue_.takeFront(), nullptr);
  // Freeing null must do nothing, so the result of takeFront on an empty queue can be handed on
  // unchecked.
  freeClientSnapshot(nullptr);
}

TEST_F(ClientEventsTest, DrainedFromAnotherThreadWhileProducersPost) {
  constexpr uint32_t Producers = 4;
  constexpr uint32_t EventsEach = 500;
  constexpr uint32_t Total = Producers * EventsEach;
  std::atomic<uint32_t> producersDone{0};
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < Producers; ++p) {
    // p is captured by value because the loop changes it while the thread runs. The counter is
    // captured by reference and outlives the threads, which are joined before the test ends.
    producers.emplace_back([p, &producersDone] {
      ClientSlot slot{};
      slot.clientId = p;
      for (uint32_t i = 0; i < EventsEach; ++i) {
        slot.lostCount = i;
        postClientEvent(slot, i % 2 == 0 ? ClientStateChanged : RecastCounted);
      }
      // Counted after the last post, so once all four are counted no further snapshot can arrive.
      producersDone.fetch_add(1);
    });
  }

  // Each producer's snapshots must arrive in its own order, interleaved with the others.
  std::vector<uint32_t> nextOf(Producers, 0);
  uint32_t received = 0;
  // Gathered in a flag instead of asserted in the loop: leaving the test early would destroy
  // threads that are still joinable, which terminates the program.
  bool ordered = true;
  // idle grows only after all producers are done, so slow producers cannot end the wait, while a
  // lost snapshot ends it after 1000 empty looks instead of hanging the test.
  for (uint32_t idle = 0; received < Total && idle < 1000;) {
    ClientSnapshot* snapshot = queue_.takeFront();
    if (snapshot == nullptr) {
      // Producers always finish; once they have, a few empty looks end the wait.
      if (producersDone.load() == Producers) {
        ++idle;
      }
      std::this_thread::yield();
      continue;
    }
    // The id is checked before it indexes nextOf, so a damaged snapshot fails the test instead of
    // reading past the vector.
    ordered = ordered && snapshot->clientId < Producers && snapshot->lostCount == nextOf[snapshot->clientId];
    if (snapshot->clientId < Producers) {
      ++nextOf[snapshot->clientId];
    }
    ++received;
    freeClientSnapshot(snapshot);
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  EXPECT_EQ(received, Total);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(posted().size(), Total);
  EXPECT_EQ(queue_.takeFront(), nullptr);
}

}  // namespace
}  // namespace brantis
