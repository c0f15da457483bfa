/*
 * Drives the log through its public calls and checks what an installed sink receives: the text,
 * the level and the time stamp in front. The fixture installs a collecting sink and a small text
 * table before each test and removes them afterwards. A test logs, reads the collected lines back
 * as copies, narrows them to plain characters and compares what follows the stamp. Lines may
 * arrive from several threads, so the collected data sits behind one mutex. Window messages go to
 * a separate sink that a test installs itself when it needs one.
 */
#include "server/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "server/client_events.h"
#include "server/client_slot.h"
#include "server/window_messages.h"

namespace brantis {
namespace {

// "[MM/DD/YYYY hh:mm:ss AM] "
constexpr size_t StampLength = 25;

// Each UTF-16 unit gives exactly one char, with '?' for anything beyond ASCII, so offsets such as
// StampLength hold in the result too. A null pointer gives an empty string.
std::string narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return out;
}

std::string stampOf(const tm& local) {
  // On a 12-hour clock both midnight and noon read 12, so a remainder of 0 is replaced: hour 0
  // gives 12 AM, 12 gives 12 PM, 15 gives 3 PM.
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  // tm counts months from 0 and years from 1900. Seven minutes and nine seconds past midnight on
  // March 5, 2024 gives "[03/05/2024 12:07:09 AM] ", which is StampLength characters with the
  // trailing space.
  std::snprintf(text, sizeof(text), "[%02d/%02d/%04d %02d:%02d:%02d %cM] ", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, hour, local.tm_min, local.tm_sec, local.tm_hour < 12 ? 'A' : 'P');
  return text;
}

std::string stampNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return stampOf(local);
}

// Compares character by character with a pattern where d stands for a digit and x for A or P;
// everything else must match literally. Only the form is checked, not whether the month or hour is
// in range. The length test comes first so that no index runs past a short line.
bool hasStampShape(const std::string& line) {
  static const char Shape[] = "[dd/dd/dddd dd:dd:dd xM] ";
  if (line.size() < StampLength) {
    return false;
  }
  for (size_t i = 0; i < StampLength; ++i) {
    const char c = line[i];
    const bool ok = Shape[i] == 'd'   ? (c >= '0' && c <= '9')
                    : Shape[i] == 'x' ? (c == 'A' || c == 'P')
                                      : c == Shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The record starts zeroed and is big enough for either address family. The port is stored in
// network byte order, as the socket structures require.
sockaddr_storage ipv4Address(const char* host, uint16_t port) {
  sockaddr_storage record{};
  auto* in = reinterpret_cast<sockaddr_in*>(&record);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, host, &in->sin_addr);
  return record;
}

sockaddr_storage ipv6Address(const char* host, uint16_t port) {
  sockaddr_storage record{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&record);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, host, &in6->sin6_addr);
  return record;
}

// Knows a single id. The null for all others is what the tests of missing texts rely on.
const char16_t* testTexts(uint32_t id) { return id == 131 ? u"Server Stopped.\n" : nullptr; }

// Collects every line the log hands over; the sink owns and frees them.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(&LogTest::collect, this);
    installTextLookup(&testTexts);
  }
  // The sink's context is this fixture, which is destroyed after each test, so the sink must be
  // gone before then. The window message sink is cleared here as well, because tests that install
  // one pass a pointer to a local variable.
  void TearDown() override {
    installLogSink(nullptr, nullptr);
    installTextLookup(nullptr);
    installWindowMessageSink(nullptr, nullptr);
  }

  // Runs on whichever thread logs. The text is copied into lines_ before the line is released,
  // since the sink owns it.
  static void collect(void* context, char16_t* line) {
    auto* self = static_cast<LogTest*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.emplace_back(line);
    // The level has to be read during the sink's call; outside it the default comes back. Pushing
    // both values under one lock keeps lines_ and levels_ matched by index.
    self->levels_.push_back(deliveredLogLevel());
    release(line);
  }

  std::vector<LogLevel> levels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return levels_;
  }

  std::vector<std::u16string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

  // The single line logged so far, without its time stamp.
  std::string onlyMessage() {
    const std::vector<std::u16string> all = lines();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used where a value is
    // returned, so an empty list must be caught before all[0] is read.
    if (all.empty()) {
      return {};
    }
    const std::string line = narrow(all[0].c_str());
    EXPECT_TRUE(hasStampShape(line)) << line;
    // substr throws when its start lies past the end, so a line shorter than the stamp gives an
    // empty message instead.
    return line.size() < StampLength ? std::string() : line.substr(StampLength);
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> lines_;
  std::vector<LogLevel> levels_;
};

TEST_F(LogTest, LineBeginsWithTheLocalDateAndTime) {
  // Taking the stamp on both sides of the call lets the line be compared with the real clock
  // without fixing the time.
  const std::string before = stampNow();
  logMessage(u"hello");
  const std::string after = stampNow();
  const std::vector<std::u16string> all = lines();
  ASSERT_EQ(all.size(), 1u);
  const std::string line = narrow(all[0].c_str());
  ASSERT_TRUE(hasStampShape(line)) << line;
  const std::string stamp = line.substr(0, StampLength);
  // The second may turn while the line is made.
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " vs " << before;
}

TEST_F(LogTest, LineFeedIsAddedOnlyWhenMissing) {
  struct Case {
    const char16_t* format;
    const char* expected;
  };
  const Case cases[] = {
      {u"Socket error %u", "Socket error 10054\n"},
      {u"Socket error %u\n", "Socket error 10054\n"},
      {u"%u\n\n", "10054\n\n"},
      {u"", "\n"},
  };
  for (const Case& c : cases) {
    // The same argument goes to every format; the empty one simply ignores it. Existing line feeds
    // are kept as they are, even two in a row.
    logMessage(c.format, 10054u);
  }
  const std::vector<std::u16string> all = lines();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(narrow(all[i].c_str()).substr(StampLength), cases[i].expected) << i;
  }
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
  const std::string body(300, 'x');
  logMessage(u"%hs", body.c_str());
  EXPECT_EQ(onlyMessage(), body + "\n");
}

TEST_F(LogTest, MessageBeyondTheLargestBufferIsCutButStillEndsTheLine) {
  const std::string body(70000, 'y');
  logMessage(u"%hs", body.c_str());
  const std::vector<std::u16string> all = lines();
  ASSERT_EQ(all.size(), 1u);
  const std::u16string& line = all[0];
  // The bounds show that the line was cut near the limit rather than dropped or shortened heavily.
  // The last two units show that body text runs right up to a single closing line feed.
  EXPECT_LT(line.size(), 65536u);
  EXPECT_GT(line.size(), 65000u);
  EXPECT_EQ(line.back(), u'\n');
  EXPECT_EQ(line[line.size() - 2], u'y');
}

TEST_F(LogTest, TextIdsAreLookedUp) {
  logText(131);
  EXPECT_EQ(onlyMessage(), "Server Stopped.\n");
}

TEST_F(LogTest, FormatBelowTheIdLimitIsATextId) {
  // The id travels as the pointer's value, so the log has to recognise it by size and must not
  // read through it.
  logMessage(reinterpret_cast<const char16_t*>(uintptr_t{131}));
  EXPECT_EQ(onlyMessage(), "Server Stopped.\n");
}

TEST_F(LogTest, IdWithoutTextGivesTheTimeStampAlone) {
  logText(999);
  EXPECT_EQ(onlyMessage(), "\n");
}

TEST_F(LogTest, IdWithoutAnyLookupGivesTheTimeStampAlone) {
  installTextLookup(nullptr);
  logText(131);
  EXPECT_EQ(onlyMessage(), "\n");
}

TEST_F(LogTest, ClientLinesCarryTheAddressPrefix) {
  struct Case {
    sockaddr_storage address;
    const char* prefix;
  };
  sockaddr_storage unknownFamily{};
  unknownFamily.ss_family = AF_UNIX;
  // An IPv4-mapped address keeps its IPv6 spelling. A family that is neither IPv4 nor IPv6,
  // including the zero of an empty record, gives "(null)" in place of host and port.
  const Case cases[] = {
      {ipv4Address("192.168.1.20", 50123), "192.168.1.20/50123: "},
      {ipv6Address("::1", 80), "::1/80: "},
      {ipv6Address("::ffff:1.2.3.4", 4000), "::ffff:1.2.3.4/4000: "},
      {unknownFamily, "(null): "},
      {sockaddr_storage{}, "(null): "},
  };
  for (const Case& c : cases) {
    ClientSlot slot{};
    slot.peerAddress = c.address;
    logClientMessage(&slot, 0, u"closed %d", 7);
  }
  const std::vector<std::u16string> all = lines();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(narrow(all[i].c_str()).substr(StampLength), std::string(cases[i].prefix) + "closed 7\n") << i;
  }
}

TEST_F(LogTest, ClientMessageWithoutSlotHasNoPrefixAndPostsNothing) {
  int posted = 0;
  installWindowMessageSink(
      [](void* context, uint32_t, uintptr_t, intptr_t) { ++*static_cast<int*>(context); }, &posted);
  // An event code is passed on purpose: without a slot there is no client to report, so the
  // counter must stay at 0.
  logClientMessage(nullptr, ClientRemoved, u"no client");
  EXPECT_EQ(onlyMessage(), "no client\n");
  EXPECT_EQ(posted, 0);
}

TEST_F(LogTest, ClientMessageWithEventCodePostsTheEventAfterTheLine) {
  // The code and the snapshot's client of each event.
  std::vector<std::pair<uintptr_t, uint64_t>> events;
  // Only the client id is copied out of the snapshot, so nothing here keeps the pointer after the
  // callback returns.
  installWindowMessageSink(
      [](void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        if (message == MSG_CLIENT_EVENT) {
          static_cast<std::vector<std::pair<uintptr_t, uint64_t>>*>(context)->emplace_back(
              wParam, reinterpret_cast<const ClientSnapshot*>(lParam)->clientId);
        }
      },
      &events);
  ClientSlot slot{};
  slot.clientId = 12;
  slot.peerAddress = ipv4Address("10.0.0.1", 1);
  logClientMessage(&slot, ClientRemoved, u"Dropping client due to error: %d. (%u)\n", 104, 104u);
  EXPECT_EQ(onlyMessage(), "10.0.0.1/1: Dropping client due to error: 104. (104)\n");
  EXPECT_EQ(events, (std::vector<std::pair<uintptr_t, uint64_t>>{{ClientRemoved, 12}}));
}

// Each form of the log hands its line over with the level it was given (Info without one), and
// the level leaves the text as it was.
TEST_F(LogTest, EachLineCarriesItsLevelToTheSinkAndKeepsItsText) {
  ClientSlot slot{};
  slot.peerAddress = ipv4Address("10.0.0.2", 7);
  const sockaddr_storage peer = ipv4Address("10.0.0.3", 8);
  struct Case {
    void (*log)(const ClientSlot& slot, const sockaddr_storage& peer);
    LogLevel level;
    const char* message;
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case; the slot
  // and address they need come in as parameters. The doubled percent sign shows that text after a
  // level is still treated as a format.
  const Case cases[] = {
      {[](const ClientSlot&, const sockaddr_storage&) { logMessage(u"plain %d\n", 1); }, LogLevel::Info,
       "plain 1\n"},
      {[](const ClientSlot&, const sockaddr_storage&) {
         logMessage(LogLevel::Error, u"Abort: %s\n", u"why");
       },
       LogLevel::Error, "Abort: why\n"},
      {[](const ClientSlot&, const sockaddr_storage&) { logMessage(LogLevel::Warning, u"Warning: w\n"); },
       LogLevel::Warning, "Warning: w\n"},
      {[](const ClientSlot&, const sockaddr_storage&) { logMessage(LogLevel::Info, u"told\n"); },
       LogLevel::Info, "told\n"},
      {[](const ClientSlot& client, const sockaddr_storage&) {
         logClientMessage(LogLevel::Error, &client, u"gone\n");
       },
       LogLevel::Error, "10.0.0.2/7: gone\n"},
      {[](const ClientSlot& client, const sockaddr_storage&) { logClientMessage(&client, 0, u"here\n"); },
       LogLevel::Info, "10.0.0.2/7: here\n"},
      {[](const ClientSlot&, const sockaddr_storage& address) {
         logPeerMessage(LogLevel::Warning, address, u"left at %u %%\n", 40u);
       },
       LogLevel::Warning, "10.0.0.3/8: left at 40 %\n"},
      {[](const ClientSlot&, const sockaddr_storage& address) { logPeerMessage(address, u"seen\n"); },
       LogLevel::Info, "10.0.0.3/8: seen\n"},
  };
  for (const Case& c : cases) {
    c.log(slot, peer);
  }
  const std::vector<std::u16string> all = lines();
  const std::vector<LogLevel> given = levels();
  ASSERT_EQ(all.size(), std::size(cases));
  ASSERT_EQ(given.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string line = narrow(all[i].c_str());
    EXPECT_TRUE(hasStampShape(line)) << line;
    EXPECT_EQ(line.substr(StampLength), cases[i].message) << i;
    EXPECT_EQ(given[i], cases[i].level) << i;
  }
  // Outside a sink's call the level is the default again.
  EXPECT_EQ(deliveredLogLevel(), LogLevel::Info);
}

TEST_F(LogTest, LinesWithoutASinkAreDropped) {
  // Replaces the sink from SetUp, so a line that was still delivered would show up in lines().
  installLogSink(nullptr, nullptr);
  logMessage(u"nobody reads this %d", 1);
  EXPECT_TRUE(lines().empty());
}

TEST(AddressToText, NumericHostAndPortJoinedBySlash) {
  char16_t* text = addressToText(ipv4Address("127.0.0.1", 31527));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(narrow(text), "127.0.0.1/31527");
  // The caller owns the returned text and frees it. An address without a known family gives null,
  // so there is nothing to free below.
  release(text);
  sockaddr_storage none{};
  EXPECT_EQ(addressToText(none), nullptr);
}

// Four threads write 200 lines each, even numbers plain and odd ones with a client prefix whose
// port is 1000 plus the thread number. Any mixing of two lines would break the stamp, the line
// feed position or the match between port and thread.
TEST_F(LogTest, ConcurrentWritersProduceWholeLinesOnly) {
  constexpr unsigned Threads = 4;
  constexpr unsigned LinesPerThread = 200;
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < Threads; ++t) {
    writers.emplace_back([t] {
      ClientSlot slot{};
      slot.peerAddress = ipv4Address("127.0.0.1", static_cast<uint16_t>(1000 + t));
      for (unsigned i = 0; i < LinesPerThread; ++i) {
        if (i % 2 == 0) {
          logMessage(u"thread %u line %u", t, i);
        } else {
          logClientMessage(&slot, 0, u"thread %u line %u\n", t, i);
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  const std::vector<std::u16string> all = lines();
  ASSERT_EQ(all.size(), Threads * LinesPerThread);
  std::set<std::string> seen;
  for (const std::u16string& wide : all) {
    const std::string line = narrow(wide.c_str());
    ASSERT_TRUE(hasStampShape(line)) << line;
    // The first line feed must also be the last character; two lines run together would have one
    // earlier.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    const std::string message = line.substr(StampLength, line.size() - StampLength - 1);
    unsigned port = 0;
    unsigned t = 0;
    unsigned i = 0;
    if (std::sscanf(message.c_str(), "127.0.0.1/%u: thread %u line %u", &port, &t, &i) == 3) {
      EXPECT_EQ(port, 1000 + t) << line;
      EXPECT_EQ(i % 2, 1u) << line;
    } else {
      ASSERT_EQ(std::sscanf(message.c_str(), "thread %u line %u", &t, &i), 2) << line;
      EXPECT_EQ(i % 2, 0u) << line;
    }
    seen.insert(message);
  }
  // Every message is distinct, so 800 entries in the set mean that none was lost or delivered
  // twice in place of another.
  EXPECT_EQ(seen.size(), Threads * LinesPerThread);
}

}  // namespace
}  // namespace brantis
