// The events of a session: each happening gives one JSON object with its name, a time stamp
// and its fields; later events of a client repeat its address and program; the verdict of a
// multicast tells a completed one from a stopped and a failed one.
#include "console/session_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "session/multicast_server.h"
#include "ui/multicast_status.h"

namespace brantis {
namespace {

using nlohmann::json;

// The port is stored in network byte order. host must be an IPv4 address in digits, as inet_pton
// resolves no names.
sockaddr_storage ipv4(const char* host, uint16_t port) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  inet_pton(AF_INET, host, &v4.sin_addr);
  return address;
}

// scope is the interface index that a link-local address needs; 0 stands for no zone, and the text
// then has no percent sign.
sockaddr_storage ipv6(const char* host, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage address{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  inet_pton(AF_INET6, host, &v6.sin6_addr);
  return address;
}

TEST(EventAddress, IsHostColonPortWithIpv6InBrackets) {
  struct Case {
    sockaddr_storage address;
    const char* expected;
  };
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  const Case cases[] = {
      {ipv4("192.0.2.5", 51000), "192.0.2.5:51000"},
      {ipv6("::ffff:192.0.2.5", 51000), "192.0.2.5:51000"},
      {ipv6("2001:db8::1", 51000), "[2001:db8::1]:51000"},
      {ipv6("fe80::1", 7, 3), "[fe80::1%3]:7"},
      {unknown, ""},
  };
  for (const Case& entry : cases) {
    char text[EventAddressCapacity];
    formatEventAddress(entry.address, text);
    EXPECT_STREQ(text, entry.expected);
  }
}

TEST(EventTime, IsRfc3339InUtcWithMilliseconds) {
  // 1797660062345 ms is 20806 days, 21662 seconds and 345 ms: day 20806 is 19 December 2026, and
  // 21662 s is 6 h, 1 min and 2 s. The last case falls on the leap day of 2000, and its 999 ms
  // must not round up into the next second.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797660062345, "2026-12-19T06:01:02.345Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
  };
  for (const auto& [milliseconds, expected] : cases) {
    char text[EventTimeCapacity];
    formatEventTime(milliseconds, text);
    EXPECT_STREQ(text, expected);
  }
}

TEST(MulticastVerdict, TellsCompletedFromStoppedFromFailed) {
  struct Case {
    MulticastOutcome outcome;
    const char* verdict;
    const char* reason;
  };
  // The second field says whether a stop was asked for, and here it decides only StoppedOrAlone:
  // stopped with it, failed without it. A complete multicast stays completed in spite of a stop,
  // and a changed image stays a failure.
  const Case cases[] = {
      {{Result::Complete, false, 0, 0}, "completed", "the image was sent to its end"},
      {{Result::Complete, true, 0, 0}, "completed", "the image was sent to its end"},
      {{Result::StoppedOrAlone, true, 0, 0}, "stopped", "stopped by the operator"},
      {{Result::StoppedOrAlone, false, 0, 0},
       "failed",
       "no ready client was left, or the multicast could not be set up"},
      {{Result::ImageChanged, true, 0, 0}, "failed", "a file of the image changed during the multicast"},
      {{Result::SendFailed, false, 0, 0}, "failed", "a datagram could not be sent to the group"},
  };
  for (const Case& entry : cases) {
    EXPECT_STREQ(multicastVerdict(entry.outcome), entry.verdict) << codeOf(entry.outcome.result);
    EXPECT_STREQ(multicastReason(entry.outcome), entry.reason) << codeOf(entry.outcome.result);
  }
}

// The event's reason and the verdict line that the log, the event's summary and the window's
// status line show give the same words for every result a multicast can fail with.
TEST(MulticastVerdict, TheEventAndTheVerdictLineGiveTheSameReason) {
  const Result failures[] = {Result::StoppedOrAlone, Result::OutOfMemory,    Result::ReadFailed,
                             Result::SendFailed,     Result::FileUnreadable, Result::FileMissing,
                             Result::CloseFailed,    Result::NoName,         Result::OutsideRange,
                             Result::ImageChanged,   Result::NoFileOpen};
  for (const Result result : failures) {
    SCOPED_TRACE(codeOf(result));
    const MulticastOutcome outcome{result, false, 0, 0};
    VerdictFigures figures;
    figures.result = result;
    char16_t line[VerdictCapacity];
    formatVerdict(figures, line, VerdictCapacity);
    // The colon before and the bracket after pin down both ends, so a reason that is cut short or
    // has words added in the line is not found.
    const std::string expected = std::string(": ") + multicastReason(outcome) + " (result ";
    std::string shown;
    for (const char16_t* unit = line; *unit != 0; ++unit) {
      // Narrowing keeps ASCII as it is, which is enough for the search; a unit above 0xFF would
      // lose its upper bits.
      shown.push_back(static_cast<char>(*unit));
    }
    EXPECT_STREQ(multicastVerdict(outcome), "failed");
    EXPECT_NE(shown.find(expected), std::string::npos) << shown;
  }
}

// "2026-12-19T06:01:02.345Z": digits where the shape has a 9.
bool isTimeStamp(const std::string& text) {
  const std::string shape = "9999-99-99T99:99:99.999Z";
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t index = 0; index < shape.size(); ++index) {
    const bool digit = text[index] >= '0' && text[index] <= '9';
    // A 9 in the shape asks for a digit; at other places the character itself must match, such as
    // T or Z. The range of the digits is not looked at: month 99 would pass.
    if (shape[index] == '9' ? !digit : text[index] != shape[index]) {
      return false;
    }
  }
  return true;
}

// The events a stream's sink received, each with its time stamp checked and taken out.
class SessionEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stream_.addSink(collect, this)); }

  // A sink is a plain function with a context pointer, so the fixture travels as the context. The
  // lock allows for calls from a thread other than the test's.
  static void collect(void* context, const json& event) {
    auto* test = static_cast<SessionEventsTest*>(context);
    std::lock_guard<std::mutex> hold(test->mutex_);
    test->received_.push_back(event);
  }

  std::vector<json> received() {
    // Stopping first lets events still on their way reach collect before the list is copied. The
    // tests therefore call received() once, after their last event.
    stream_.stop();
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<json> events = received_;
    for (json& event : events) {
      // A missing time gives an empty string, which fails the check. The time is then removed
      // because it differs from run to run and would spoil the comparison with fixed objects.
      EXPECT_TRUE(isTimeStamp(event.value("time", std::string()))) << event.dump();
      event.erase("time");
    }
    return events;
  }

  static ClientSnapshot snapshot(uint32_t code, uint64_t clientId) {
    ClientSnapshot taken{};
    taken.code = code;
    taken.clientId = clientId;
    return taken;
  }

  EventStream stream_;
  SessionEvents events_{stream_};
  std::mutex mutex_;
  std::vector<json> received_;
};

TEST_F(SessionEventsTest, EachHappeningGivesItsEvent) {
  char16_t image[] = u"/srv/images/lab.zev";
  char session[] = "Lab \xe9t\xe9";  // the server keeps its texts in the automatic code page
  char group[] = "239.198.10.10";
  // Two clients were ready, one stayed to the end and one left; entry 0 of departures describes
  // the one that left. The event takes its three counts and its list from here.
  RollCall leftOne;
  leftOne.ready = 2;
  leftOne.stayed = 1;
  leftOne.departed = 1;
  leftOne.named = 1;
  auto& leaver = reinterpret_cast<sockaddr_in&>(leftOne.departures[0].address);
  leaver.sin_family = AF_INET;
  leaver.sin_port = htons(51000);
  leaver.sin_addr.s_addr = htonl(0xC0000207);
  std::strcpy(leftOne.departures[0].program, "slow\x07one");
  leftOne.departures[0].percent = 88;
  struct Case {
    const char* what;
    std::function<void(SessionEvents&)> happen;
    json expected;
  };
  const Case cases[] = {
      {"the server started",
       [&](SessionEvents& events) {
         // The two ports differ, 40000 and 40001, so that a mix-up of tcp_port and multicast_port
         // shows. The byte E9 in the session name arrives as C3 A9, the same letter in UTF-8.
         events.sessionStarted({session, group, image, 3700004, 40000, 40001, 31527});
       },
       {{"event", "session_started"},
        {"session", "Lab \xc3\xa9t\xc3\xa9"},
        {"tcp_port", 40000},
        {"multicast_address", "239.198.10.10"},
        {"multicast_port", 40001},
        {"resolver_port", 31527},
        {"image", "/srv/images/lab.zev"},
        {"image_bytes", 3700004}}},
      {"the image digest, computed",
       [](SessionEvents& events) {
         events.imageDigest("5d468de5f5efcdd4cac555e4c1e01e0cc3b053496e66e7b33307983d138ba3d3", 4, 1, false);
       },
       {{"event", "image_digest"},
        {"image_digest", "5d468de5f5efcdd4cac555e4c1e01e0cc3b053496e66e7b33307983d138ba3d3"},
        {"blocks", 4},
        {"zero_blocks", 1},
        {"source", "computed"}}},
      {"the image digest, from the cache",
       [](SessionEvents& events) {
         events.imageDigest("0000000000000000000000000000000000000000000000000000000000000000", 0, 0, true);
       },
       {{"event", "image_digest"},
        {"image_digest", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"blocks", 0},
        {"zero_blocks", 0},
        {"source", "cache"}}},
      {"the multicast started",
       [](SessionEvents& events) { events.multicastStarted(3700004, 2); },
       {{"event", "multicast_started"}, {"image_bytes", 3700004}, {"clients_ready", 2}}},
      {"a progress sample",
       [](SessionEvents& events) {
         events.progress({1000, 3700004, 2500000, 2, false});
       },
       {{"event", "progress"},
        {"bytes_sent", 1000},
        {"image_bytes", 3700004},
        {"rate_bytes_per_second", 2500000},
        {"clients_ready", 2},
        {"recasts", 0}}},
      {"a completed multicast",
       [](SessionEvents& events) {
         // 1.2345 s is given to the millisecond, as 1.235. Without a roll call the event has no
         // client counts, no left list and no summary.
         events.multicastEnded({Result::Complete, false, 3700004, 1.2345});
       },
       {{"event", "multicast_ended"},
        {"verdict", "completed"},
        {"result", 0},
        {"reason", "the image was sent to its end"},
        {"bytes_sent", 3700004},
        {"seconds", 1.235}}},
      {"a multicast that a ready client left, its program with a control character",
       [&](SessionEvents& events) {
         // With a roll call and a verdict line, the event gains the counts, the list of those who
         // left and the line as its summary. The control character in the program's name comes out
         // as a question mark.
         events.multicastEnded({Result::Complete, false, 3700004, 2, &leftOne,
                                u"Multicast completed: 3.5 MiB to 1 of 2 clients."});
       },
       {{"event", "multicast_ended"},
        {"verdict", "completed"},
        {"result", 0},
        {"reason", "the image was sent to its end"},
        {"bytes_sent", 3700004},
        {"seconds", 2},
        {"clients_ready", 2},
        {"clients_stayed", 1},
        {"clients_left", 1},
        {"left", json::array({{{"address", "192.0.2.7:51000"}, {"program", "slow?one"}, {"percent", 88}}})},
        {"summary", "Multicast completed: 3.5 MiB to 1 of 2 clients."}}},
      {"a changed image",
       [](SessionEvents& events) {
         events.multicastEnded({Result::ImageChanged, false, 1000000, 0.5});
       },
       {{"event", "multicast_ended"},
        {"verdict", "failed"},
        {"result", 64},
        {"reason", "a file of the image changed during the multicast"},
        {"bytes_sent", 1000000},
        {"seconds", 0.5}}},
      {"the server stopped taking clients",
       [](SessionEvents& events) { events.sessionStopped(); },
       {{"event", "session_stopped"}}},
      {"the program ends",
       [](SessionEvents& events) { events.serverStopped(1); },
       {{"event", "server_stopped"}, {"exit_status", 1}}},
  };
  // One SessionEvents takes all cases in turn, so their order matters: what one case leaves
  // counted can show in those after it.
  for (const Case& entry : cases) {
    entry.happen(events_);
  }
  const std::vector<json> events = received();
  // Fatal on purpose, since the loop below uses the index for cases as well; with an extra event
  // it would read past the end.
  ASSERT_EQ(events.size(), sizeof cases / sizeof cases[0]);
  for (size_t index = 0; index < events.size(); ++index) {
    EXPECT_EQ(events[index], cases[index].expected) << cases[index].what;
  }
}

TEST_F(SessionEventsTest, AClientsEventsCarryItsAddressAndProgram) {
  // Of the snapshots here only this one has the address, and only authenticated and ready have the
  // program. What the other events show of them is what SessionEvents keeps under client id 7.
  ClientSnapshot added = snapshot(ClientAdded, 7);
  added.peerAddress = ipv6("::ffff:192.0.2.5", 51000);
  char16_t program[] = u"bench 3";
  ClientSnapshot authenticated = snapshot(ClientAuthenticated, 7);
  authenticated.program = program;
  ClientSnapshot ready = snapshot(ClientBecameReady, 7);
  ready.program = program;
  ClientSnapshot refused = snapshot(ClientRefused, 7);
  refused.refusal = RefusedWrongPassword;
  ClientSnapshot recast = snapshot(RecastCounted, 7);
  recast.lostCount = 3;
  ClientSnapshot gone = snapshot(ClientRemoved, 7);
  gone.goneReason = GoneClosed;
  // Ten happenings give six events. The state change, the recast, the report of not being busy and
  // the second removal give none; the recast still counts towards recasts(). The refusal comes
  // before the program is known and so has none, and hold carries only the address and its reason.
  const ClientSnapshot happenings[] = {added,
                                       refused,
                                       authenticated,
                                       snapshot(ClientStateChanged, 7),
                                       ready,
                                       recast,
                                       snapshot(ClientReportedBusy, 7),
                                       snapshot(ClientReportedNotBusy, 7),
                                       gone,
                                       snapshot(ClientRemoved, 7)};
  for (const ClientSnapshot& happening : happenings) {
    events_.clientEvent(happening);
  }
  EXPECT_EQ(events_.recasts(), 3u);
  const std::string address = "192.0.2.5:51000";
  const std::vector<json> expected = {
      {{"event", "client_connected"}, {"address", address}},
      {{"event", "client_refused"}, {"address", address}, {"reason", "wrong password"}},
      {{"event", "client_authenticated"}, {"address", address}, {"program", "bench 3"}},
      {{"event", "client_ready"}, {"address", address}, {"program", "bench 3"}},
      {{"event", "hold"}, {"address", address}, {"reason", "busy"}},
      // Once gone, the client is forgotten: a second removal says nothing.
      {{"event", "client_gone"},
       {"address", address},
       {"program", "bench 3"},
       {"reason", "the connection ended"}},
  };
  EXPECT_EQ(received(), expected);
}

TEST_F(SessionEventsTest, AGoneClientSaysWhyItLeft) {
  struct Case {
    uint32_t reason;
    const char* words;
  };
  // A removal without a reason, 0, or with an unknown code, 99, still gives an event, with the
  // word gone.
  const Case cases[] = {
      {GoneClosed, "the connection ended"},
      {GoneFailed, "the connection failed"},
      {GoneTimedOut, "dropped for a time-out"},
      {GoneMisbehaved, "dropped for recast requests outside the pass"},
      {GoneServerStopped, "the server stopped"},
      {0, "gone"},
      {99, "gone"},
  };
  uint64_t clientId = 1;
  for (const Case& c : cases) {
    ClientSnapshot added = snapshot(ClientAdded, clientId);
    added.peerAddress = ipv6("2001:db8::1", 51000);
    events_.clientEvent(added);
    ClientSnapshot gone = snapshot(ClientRemoved, clientId);
    gone.goneReason = c.reason;
    events_.clientEvent(gone);
    ++clientId;
  }
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  for (size_t index = 0; index < std::size(cases); ++index) {
    // Each client gave two events, connected and then gone, so its removal is at the odd place:
    // for index 3 that is event 7.
    const json& gone = events[2 * index + 1];
    EXPECT_EQ(gone["event"], "client_gone");
    EXPECT_EQ(gone["address"], "[2001:db8::1]:51000");
    EXPECT_EQ(gone["reason"], cases[index].words) << cases[index].reason;
  }
}

TEST_F(SessionEventsTest, RecastsCountFromTheMulticastsStart) {
  ClientSnapshot recast = snapshot(RecastCounted, 1);
  events_.clientEvent(snapshot(ClientAdded, 1));
  // lostCount is the client's running total. It stands at 4 before the multicast and at 9 during
  // it, so the multicast itself has 9 - 4 = 5 recasts. For that, the client's last total must
  // outlive multicastStarted.
  recast.lostCount = 4;
  events_.clientEvent(recast);
  events_.multicastStarted(100, 1);
  recast.lostCount = 9;
  events_.clientEvent(recast);
  events_.progress({50, 100, 10, 1, false});
  const std::vector<json> events = received();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["recasts"], 5) << "the client's count is taken as it grows, not as it stands";
}

}  // namespace
}  // namespace brantis

namespace brantis {
namespace {

TEST(StatusLine, CarriesTheImageDigestOnceItIsKnown) {
  const char* digest = "5d468de5f5efcdd4cac555e4c1e01e0cc3b053496e66e7b33307983d138ba3d3";
  // The cast gives both entries of the list the same type, which the loop needs; a bare nullptr
  // would not match digest.
  for (const char* known : {static_cast<const char*>(nullptr), digest}) {
    const StatusFigures figures{true, false, false, "Lab", 4000, 2, 1, 0, 3700004, 0, known};
    size_t length = 0;
    char* line = newStatusLine(figures, &length);
    ASSERT_NE(line, nullptr);
    const json status = json::parse(std::string(line, length));
    // The line belongs to the caller, who must release it; the parsed status holds its own copy of
    // what the checks below need.
    release(line);
    EXPECT_EQ(status["event"], "status");
    EXPECT_EQ(status["image_bytes"], 3700004);
    if (known == nullptr) {
      EXPECT_FALSE(status.contains("image_digest"));
    } else {
      EXPECT_EQ(status["image_digest"], digest);
    }
  }
}

}  // namespace
}  // namespace brantis
