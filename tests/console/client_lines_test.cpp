/*
 * Runs scripted client events through a roster and compares the log lines and levels they give
 * with the expected ones. Each case starts from a fresh ClientRoster and an added client, then
 * feeds its events one by one through logClientLeaving, apply and logClientArrival, in that order.
 * A log sink gathers what is logged into a vector shared by the whole file, so the vector is
 * cleared before each case and the sink is taken out at the end.
 */
#include "console/client_lines.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/memory.h"
#include "server/log.h"

namespace brantis {
namespace {

// "[MM/DD/YYYY hh:mm:ss AM] "
constexpr size_t StampLength = 25;

struct Logged {
  std::u16string text;  // without the time stamp
  LogLevel level;
};

std::vector<Logged> logged;

// The sink owns the line it is given: it copies the text, then releases it. The level is not a
// parameter, so it is asked for during the delivery. A line shorter than the stamp is kept whole,
// since substr would throw for a start beyond the end.
void collect(void*, char16_t* line) {
  const std::u16string text(line);
  logged.push_back({text.size() < StampLength ? text : text.substr(StampLength), deliveredLogLevel()});
  release(line);
}

ClientSnapshot event(uint32_t code, uint32_t flags, char16_t* program, uint32_t goneReason) {
  ClientSnapshot snapshot{};
  snapshot.code = code;
  snapshot.clientId = 4;
  snapshot.flags = flags;
  snapshot.program = program;
  snapshot.goneReason = goneReason;
  return snapshot;
}

// The lines a client's events give, each case from the connection on: what the log tells of a
// client that joins, gets ready and leaves, and that a connection never authenticated tells
// nothing.
TEST(ClientLines, AClientsStoryIsToldOnceItAuthenticated) {
  // U+202E, a right-to-left override, is expected in the log as one question mark, which gives
  // "bench?3".
  char16_t program[] = u"bench\u202e3";
  char16_t none[] = u"";
  struct Case {
    const char* what;
    std::vector<ClientSnapshot> events;
    std::vector<std::u16string> lines;
    std::vector<LogLevel> levels;
  };
  const std::vector<Case> cases = {
      {"a whole session",
       {event(ClientAuthenticated, OpRestore, program, 0),
        event(ClientBecameReady, Ready | OpRestore, program, 0),
        event(ClientRemoved, OpRestore, nullptr, GoneClosed)},
       {u"192.0.2.5/51000: Client joined (bench?3).\n", u"192.0.2.5/51000: Client ready (bench?3).\n",
        u"192.0.2.5/51000: Client left: the connection ended.\n"},
       {LogLevel::Info, LogLevel::Info, LogLevel::Info}},
      {"no program text",
       {event(ClientAuthenticated, OpValidate, none, 0),
        event(ClientRemoved, OpValidate, nullptr, GoneServerStopped)},
       {u"192.0.2.5/51000: Client joined.\n", u"192.0.2.5/51000: Client left: the server stopped.\n"},
       {LogLevel::Info, LogLevel::Info}},
      {"dropped",
       {event(ClientAuthenticated, OpRestore, program, 0),
        event(ClientRemoved, OpRestore, nullptr, GoneTimedOut)},
       {u"192.0.2.5/51000: Client joined (bench?3).\n",
        u"192.0.2.5/51000: Client left: dropped for a time-out.\n"},
       {LogLevel::Info, LogLevel::Warning}},
      {"failed",
       {event(ClientRemoved, OpRestore, nullptr, GoneFailed)},
       {u"192.0.2.5/51000: Client left: the connection failed.\n"},
       {LogLevel::Warning}},
      {"never authenticated",
       {event(ClientRefused, 0, nullptr, 0), event(ClientRemoved, 0, nullptr, GoneClosed)},
       {},
       {}},
  };
  installLogSink(&collect, nullptr);
  for (const Case& c : cases) {
    logged.clear();
    ClientRoster roster;
    ClientSnapshot added{};
    added.code = ClientAdded;
    added.clientId = 4;
    auto& address = reinterpret_cast<sockaddr_in&>(added.peerAddress);
    address.sin_family = AF_INET;
    address.sin_port = htons(51000);
    inet_pton(AF_INET, "192.0.2.5", &address.sin_addr);
    std::vector<ClientSnapshot> all{added};
    all.insert(all.end(), c.events.begin(), c.events.end());
    for (const ClientSnapshot& snapshot : all) {
      // The leaving line is written before apply, while the roster still has the row with the
      // client's address; a removed event carries none itself.
      logClientLeaving(roster, snapshot);
      roster.apply(snapshot.code, snapshot);
      logClientArrival(roster, snapshot);
    }
    // This must stop the test on a mismatch, because the loop below indexes the expected lines and
    // levels by the number of logged ones.
    ASSERT_EQ(logged.size(), c.lines.size()) << c.what;
    for (size_t index = 0; index < logged.size(); ++index) {
      EXPECT_EQ(logged[index].text, c.lines[index]) << c.what;
      EXPECT_EQ(logged[index].level, c.levels[index]) << c.what;
    }
  }
  installLogSink(nullptr, nullptr);
}

}  // namespace
}  // namespace brantis
