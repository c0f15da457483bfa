#include "support/poll_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/socket.h"

namespace brantis {
namespace {

// A generous bound for waits that must end because data is already there.
constexpr int32_t ReadyTimeoutMs = 10000;

// Two UDP sockets on loopback; the first can send to the second.
class PollSocketsTest : public testing::Test {
 protected:
  void SetUp() override {
    sender_ = openBound();
    receiver_ = openBound();
    silent_ = openBound();
    ASSERT_NE(sender_, InvalidSocket);
    ASSERT_NE(receiver_, InvalidSocket);
    ASSERT_NE(silent_, InvalidSocket);
  }

  void TearDown() override {
    for (Socket s : {sender_, receiver_, silent_}) {
      if (s != InvalidSocket) {
        closeSocket(s);
      }
    }
  }

  static Socket openBound() {
    const Socket s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == InvalidSocket) {
      return s;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      closeSocket(s);
      return InvalidSocket;
    }
    return s;
  }

  void sendToReceiver() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const char datagram[3] = {1, 2, 3};
    ASSERT_EQ(::sendto(sender_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address), length),
              3);
  }

  static PollEntry entryFor(Socket s) {
    // Stale returned events must be overwritten.
    return PollEntry{static_cast<uint64_t>(static_cast<int64_t>(s)), 0x100, 0xffff};
  }

  SocketPoll poll_;
  Socket sender_ = InvalidSocket;
  Socket receiver_ = InvalidSocket;
  Socket silent_ = InvalidSocket;
};

TEST_F(PollSocketsTest, MarksOnlyTheSocketThatCanBeRead) {
  sendToReceiver();
  PollEntry entries[2] = {entryFor(silent_), entryFor(receiver_)};
  EXPECT_EQ(poll_.wait(entries, 2, ReadyTimeoutMs), 1);
  EXPECT_EQ(entries[0].returnedEvents, 0);
  EXPECT_EQ(entries[1].returnedEvents, PollReadable);
}

TEST_F(PollSocketsTest, ASilentSocketTimesOutAtOnceWithZero) {
  PollEntry entries[1] = {entryFor(silent_)};
  EXPECT_EQ(poll_.wait(entries, 1, 0), 0);
  EXPECT_EQ(entries[0].returnedEvents, 0);
}

// The readable socket stays unmarked: an invalid entry returns before any wait.
TEST_F(PollSocketsTest, AnInvalidHandleAmongValidOnesReturnsAtOnceMarkingOnlyIt) {
  sendToReceiver();
  PollEntry entries[3] = {entryFor(receiver_), PollEntry{InvalidPollHandle, 0x100, 0xffff},
                          entryFor(silent_)};
  EXPECT_EQ(poll_.wait(entries, 3, -1), 1);
  EXPECT_EQ(entries[0].returnedEvents, 0);
  EXPECT_EQ(entries[1].returnedEvents, PollInvalid);
  EXPECT_EQ(entries[2].returnedEvents, 0);
}

// A descriptor number cannot exceed an int; such a handle names no socket either.
TEST_F(PollSocketsTest, AHandleBeyondTheDescriptorRangeIsInvalid) {
  PollEntry entries[2] = {entryFor(silent_), PollEntry{uint64_t{1} << 40, 0x100, 0}};
  EXPECT_EQ(poll_.wait(entries, 2, -1), 1);
  EXPECT_EQ(entries[1].returnedEvents, PollInvalid);
}

TEST_F(PollSocketsTest, AClosedDescriptorIsMarkedInvalid) {
  sendToReceiver();
  const Socket closed = openBound();
  ASSERT_NE(closed, InvalidSocket);
  ASSERT_EQ(closeSocket(closed), 0);
  PollEntry entries[2] = {entryFor(closed), entryFor(receiver_)};
  EXPECT_EQ(poll_.wait(entries, 2, ReadyTimeoutMs), 2);
  EXPECT_EQ(entries[0].returnedEvents, PollInvalid);
  EXPECT_EQ(entries[1].returnedEvents, PollReadable);
}

// A peer that went away must wake the reader, whose next receive then reports it.
TEST(PollSockets, AHangUpCountsAsReadable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(closeSocket(pair[1]), 0);
  PollEntry entries[1] = {PollEntry{static_cast<uint64_t>(pair[0]), PollReadable, 0}};
  SocketPoll poll;
  EXPECT_EQ(poll.wait(entries, 1, ReadyTimeoutMs), 1);
  EXPECT_EQ(entries[0].returnedEvents, PollReadable);
  closeSocket(pair[0]);
}

TEST(PollSockets, AnEmptySetIsAFailureRatherThanASleep) {
  PollEntry entry{0, PollReadable, 0};
  SocketPoll poll;
  EXPECT_LT(poll.wait(&entry, 0, -1), 0);
  EXPECT_LT(poll.wait(nullptr, 1, -1), 0);
  // Everything left out: without a time-out nothing could end the wait.
  entry.requestedEvents = 0;
  EXPECT_LT(poll.wait(&entry, 1, -1), 0);
  EXPECT_EQ(poll.wait(&entry, 1, 0), 0);
}

// A readable socket left out is not reported, and neither is an invalid handle left out;
// taken in again, the socket is reported at once.
TEST_F(PollSocketsTest, AnEntryThatRequestsNothingIsLeftOutOfTheWait) {
  sendToReceiver();
  PollEntry entries[3] = {entryFor(receiver_), PollEntry{InvalidPollHandle, 0, 0xffff}, entryFor(silent_)};
  entries[0].requestedEvents = 0;
  EXPECT_EQ(poll_.wait(entries, 3, 20), 0);
  for (const PollEntry& entry : entries) {
    EXPECT_EQ(entry.returnedEvents, 0);
  }
  entries[0].requestedEvents = PollReadable;
  EXPECT_EQ(poll_.wait(entries, 3, ReadyTimeoutMs), 1);
  EXPECT_EQ(entries[0].returnedEvents, PollReadable);
}

// The array is the poll's own and outlives each wait: smaller sets reuse it, a larger one grows
// it by whole steps, and one that cannot be had fails the wait and leaves the array as it was.
TEST_F(PollSocketsTest, TheDescriptorArrayIsKeptAndGrownOnlyForALargerSet) {
  sendToReceiver();
  EXPECT_EQ(poll_.capacity(), 0u);
  std::vector<PollEntry> entries(300, entryFor(silent_));
  entries.back() = entryFor(receiver_);
  struct Step {
    uint32_t count;
    int result;
    uint32_t capacity;
  };
  const Step steps[] = {{2, 0, 128}, {129, 0, 256}, {3, 0, 256}, {300, 1, 384}, {UINT32_MAX, -1, 384}};
  for (const Step& step : steps) {
    EXPECT_EQ(poll_.wait(entries.data(), step.count, step.result == 1 ? ReadyTimeoutMs : 0), step.result)
        << step.count;
    EXPECT_EQ(poll_.capacity(), step.capacity) << step.count;
  }
  EXPECT_EQ(entries.back().returnedEvents, PollReadable);
}

}  // namespace
}  // namespace brantis
