// Finding a session's server: the look-up's repeat schedule (quick at first, backing off to
// two a second and staying there however long the wait), and, against a resolver played on
// loopback, look-ups lost before the answer, a silent resolver and a cancel.
#include "client/session_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "protocol/resolver_datagrams.h"

namespace brantis {
namespace {

TEST(SessionLookupSchedule, QuickRepeatsThenDoublingUpToTheHalfSecond) {
  struct Step {
    uint32_t sent;
    uint32_t delayMs;
  };
  const Step steps[] = {{0, 20},  {1, 20},  {2, 20},  {3, 20},   {4, 20},   {5, 40},     {6, 80},
                        {7, 160}, {8, 320}, {9, 500}, {10, 500}, {60, 500}, {1000, 500}, {UINT32_MAX, 500}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sent);
    EXPECT_EQ(lookupRepeatDelayMs(step.sent), step.delayMs);
  }
}

TEST(SessionLookupSchedule, NeverSlowerThanTheHalfSecondAndNeverFasterThanTheFirstRepeat) {
  uint32_t before = 0;
  for (uint32_t sent = 0; sent < 100; ++sent) {
    SCOPED_TRACE(sent);
    const uint32_t delay = lookupRepeatDelayMs(sent);
    EXPECT_GE(delay, before);
    EXPECT_GE(delay, LookupFirstRepeatMs);
    EXPECT_LE(delay, LookupRepeatMs);
    before = delay;
  }
}

// What the schedule adds up to: the look-ups in the first second (a client started before its
// server) and in every later second of a long wait.
TEST(SessionLookupSchedule, ALongWaitSendsTwoLookUpsASecond) {
  uint64_t at = 0;
  uint32_t firstSecond = 0;
  uint32_t sent = 0;
  for (; at < 1000; ++sent) {
    ++firstSecond;
    at += lookupRepeatDelayMs(sent);
  }
  EXPECT_EQ(firstSecond, 10u);
  const uint64_t later = at;
  uint32_t laterLookups = 0;
  for (; at < later + 10000; ++sent) {
    ++laterLookups;
    at += lookupRepeatDelayMs(sent);
  }
  EXPECT_EQ(laterLookups, 20u);
}

// A resolver on loopback that leaves the first `ignored` look-ups unanswered and answers the
// next ones with port 4321; it counts what it received.
class Resolver {
 public:
  explicit Resolver(uint32_t ignored) : ignored_(ignored) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address_);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address_), &length);
    thread_ = std::thread([this] { run(); });
  }
  ~Resolver() {
    stopping_.store(true);
    thread_.join();
    close(socket_);
  }
  const sockaddr_in& address() const { return address_; }
  uint32_t received() const { return received_.load(); }

 private:
  void run() {
    // Bounded: 20 s at most, whatever the client does.
    for (uint32_t waited = 0; waited < 20000 && !stopping_.load(); waited += 10) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, 10) <= 0) {
        continue;
      }
      uint8_t lookup[ResolverBufferSize];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      if (recvfrom(socket_, lookup, sizeof(lookup), 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0) {
        continue;
      }
      if (received_.fetch_add(1) < ignored_) {
        continue;
      }
      uint8_t answer[ResolverAnswerLength];
      buildResolverAnswer(answer, 4321);
      sendto(socket_, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  uint32_t ignored_;
  int socket_ = -1;
  sockaddr_in address_{};
  std::atomic<uint32_t> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(SessionLookup, LookUpsLostBeforeTheAnswerAreRepeated) {
  for (uint32_t ignored : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE(ignored);
    Resolver resolver(ignored);
    sockaddr_in server{};
    ASSERT_EQ(lookUpSession("name", resolver.address(), 10000, nullptr, nullptr, &server),
              LookupStatus::Answered);
    EXPECT_EQ(server.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(server.sin_port), 4321);
    EXPECT_GE(resolver.received(), ignored + 1);
  }
}

TEST(SessionLookup, ASilentResolverTimesOutAndACancelEndsTheWait) {
  Resolver resolver(UINT32_MAX);
  sockaddr_in server{};
  EXPECT_EQ(lookUpSession("name", resolver.address(), 300, nullptr, nullptr, &server),
            LookupStatus::TimedOut);
  EXPECT_GE(resolver.received(), 1u);
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(lookUpSession("name", resolver.address(), 10000, &cancel, nullptr, &server),
            LookupStatus::Cancelled);
}

struct Told {
  uint32_t failing = 0;
  uint32_t goingOut = 0;
  int error = 0;
};

void noteTold(void* context, SendNews news, int error) {
  auto& told = *static_cast<Told*>(context);
  if (news == SendNews::Failing) {
    ++told.failing;
    told.error = error;
  } else if (news == SendNews::GoingOut) {
    ++told.goingOut;
  }
}

// A destination no send can reach (UDP refuses port 0 with EINVAL at every try): the look-up
// keeps trying until its time runs out, tells the error once, and ends as not sent rather
// than unanswered.
TEST(SessionLookup, ALookUpThatCannotBeSentTellsItOnceAndEndsNotSent) {
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nowhere.sin_port = 0;
  Told told;
  LookupSends sends;
  sends.tell = &noteTold;
  sends.context = &told;
  sockaddr_in server{};
  EXPECT_EQ(lookUpSession("name", nowhere, 300, nullptr, &sends, &server), LookupStatus::NotSent);
  EXPECT_EQ(told.failing, 1u);
  EXPECT_EQ(told.goingOut, 0u);
  EXPECT_EQ(told.error, EINVAL);
  EXPECT_TRUE(sends.watch.noneSent());
  EXPECT_EQ(sends.watch.lastError(), EINVAL);
}

// Without a time limit the look-up does not give up: a silent resolver is asked on, the wait
// is told every interval with the time waited so far, and only the cancel ends it.
TEST(SessionLookup, WithoutEndItAsksOnAndTellsTheWaitUntilCancelled) {
  struct Wait {
    std::vector<uint64_t> waitedMs;
    std::atomic<bool> cancel{false};
  } wait;
  Resolver resolver(UINT32_MAX);
  LookupSends sends;
  sends.waiting = [](void* context, uint64_t waitedMs) {
    auto& seen = *static_cast<Wait*>(context);
    seen.waitedMs.push_back(waitedMs);
    if (seen.waitedMs.size() == 3) {
      seen.cancel.store(true);
    }
  };
  sends.context = &wait;
  sends.progressEveryMs = 20;
  sockaddr_in server{};
  EXPECT_EQ(lookUpSession("name", resolver.address(), LookupWithoutEnd, &wait.cancel, &sends, &server),
            LookupStatus::Cancelled);
  ASSERT_EQ(wait.waitedMs.size(), 3u);
  uint64_t before = 0;
  for (const uint64_t waited : wait.waitedMs) {
    EXPECT_GT(waited, before);
    EXPECT_EQ(waited % 20, 0u) << waited;
    before = waited;
  }
  EXPECT_GE(resolver.received(), 1u);
}

}  // namespace
}  // namespace brantis
