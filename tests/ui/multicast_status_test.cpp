/*
 * Checks the exact text that the status and verdict formatters write for given figures, with no
 * multicast running. Apart from the last, each test walks a table of figures and expected lines;
 * statusOf or verdictOf formats the figures into a buffer of the matching capacity, and narrow
 * turns that into a std::string to compare. Verdict cases take their clients from allStayed or
 * withDepartures, the latter fed with addresses built by departure. The tests share no state, so
 * their order does not matter. The last one fills a verdict with as many departures as it can
 * name, to check the buffer's size.
 */
#include "ui/multicast_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace brantis {
namespace {

// Being uint64_t, MiB carries its type into products such as 700 * MiB, so byte counts are
// computed in 64 bits rather than in int.
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Needs zero-terminated text. Each unit of 0x80 or above becomes one '?', while a control
// character such as 0x1B passes through unchanged, so a '?' expected in its place has to come from
// the formatter.
std::string narrow(const char16_t* text) {
  std::string result;
  for (; *text != 0; ++text) {
    result.push_back(static_cast<char>(*text < 0x80 ? *text : '?'));
  }
  return result;
}

std::string statusOf(const MulticastFigures& figures) {
  char16_t line[MulticastStatusCapacity];
  formatMulticastStatus(figures, line, MulticastStatusCapacity);
  return narrow(line);
}

std::string verdictOf(const VerdictFigures& figures) {
  char16_t line[VerdictCapacity];
  formatVerdict(figures, line, VerdictCapacity);
  return narrow(line);
}

// A multicast that every ready client stayed with to its end.
RollCall allStayed(uint32_t clients) {
  // Only the two counts are set; no departures are added, so the verdict has nobody to name.
  RollCall call;
  call.ready = clients;
  call.stayed = clients;
  return call;
}

// Rates go in as bytes per second and come out in MiB/s: 110.2e6 / 1048576 gives 105.1. Times are
// rounded to the nearest second: 5.4 s elapsed shows 0:05, and the 512 MiB left at that rate take
// 4.87 s, also 0:05.
TEST(MulticastStatus, TheLiveLineGivesProgressRateTimesAndClients) {
  struct Case {
    MulticastFigures figures;
    const char* line;
  };
  // The hour appears only when needed: 3725 s is 1:02:05, 61 s is 1:01. The 500-byte case has half
  // a second left, which rounds up to 0:01, and the all-zero case shows that a total of 0 yields
  // 0% instead of a division by zero.
  const Case cases[] = {
      {{512 * MiB, GiB, 110.2e6, 5.4, 2, 3, false, {}},
       "512 MiB of 1 GiB (50%), 105.1 MiB/s, 0:05 elapsed, 0:05 left, 2 of 3 clients ready"},
      // No rate yet: no time left.
      {{0, GiB, 0, 0, 1, 1, false, {}}, "0 bytes of 1 GiB (0%), 0:00 elapsed, 1 of 1 client ready"},
      {{GiB / 4, GiB, 0, 3725, 2, 2, true, {}},
       "Paused: 256 MiB of 1 GiB (25%), 1:02:05 elapsed, 2 of 2 clients ready; resends of missed data still "
       "go "
       "out"},
      // Sent past the total (a repair pass) stays at 100 % with nothing left.
      {{GiB + 1, GiB, 50e6, 61, 1, 2, false, {}},
       "1 GiB of 1 GiB (100%), 47.7 MiB/s, 1:01 elapsed, 0:00 left, 1 of 2 clients ready"},
      {{500, 1000, 1000, 1, 0, 0, false, {}},
       "500 bytes of 1,000 bytes (50%), 0.0 MiB/s, 0:01 elapsed, 0:01 left, 0 of 0 clients ready"},
      {{0, 0, 0, 0, 0, 0, false, {}}, "0 bytes of 0 bytes (0%), 0:00 elapsed, 0 of 0 clients ready"},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(statusOf(entry.figures), entry.line);
  }
}

TEST(MulticastStatus, TheRepairPhaseTellsWhatIsResentAndWhatIsLeft) {
  // Pass number, start and end of the pass, whether it is a repair, datagrams queued, clients
  // waiting. With the position at 800 MiB, this pass has 1024 - 700 = 324 MiB in all and 224 MiB
  // left; at 2e6 bytes a second that takes 117 s, shown as 1:57.
  const PassProgress repair{4, 700 * MiB, GiB, true, 0, 0};
  const PassProgress repairWithWaiters{4, 700 * MiB, GiB, true, 12, 1};
  // Not a repair pass, so the queue and the waiting clients lead the line instead of a position.
  const PassProgress recasts{1, 0, GiB, false, 120, 2};
  struct Case {
    MulticastFigures figures;
    const char* line;
  };
  // The optional figure after the pass is the recast rate in datagrams a second: 120 queued at 40
  // a second leave 0:03. With an empty queue the datagram count is dropped. A paused repair shows
  // neither rate nor time left, even though a rate is given.
  const Case cases[] = {
      // The time left is the pass's rest at its own rate, not the image's.
      {{800 * MiB, GiB, 2e6, 35, 3, 3, false, repair},
       "Repairing missed data, pass 4: 224 MiB of 324 MiB left, 1.9 MiB/s, 0:35 elapsed, 1:57 left, 3 of 3 "
       "clients ready"},
      {{800 * MiB, GiB, 0, 35, 3, 3, false, repairWithWaiters},
       "Repairing missed data, pass 4: 224 MiB of 324 MiB left, 0:35 elapsed, 3 of 3 clients ready; 1 client "
       "waiting for resent data"},
      {{800 * MiB, GiB, 2e6, 35, 3, 3, true, repairWithWaiters},
       "Paused repair, pass 4: 224 MiB of 324 MiB left, 0:35 elapsed, 3 of 3 clients ready; resends of "
       "missed "
       "data still go out"},
      // At the first pass's end the clients wait for recasts: the position's rate tells nothing.
      {{GiB, GiB, 9e6, 20, 3, 3, false, recasts},
       "Resending missed data to 2 clients: 120 datagrams queued, 0:20 elapsed, 3 of 3 clients ready"},
      // Their time left is the queue's at the recasts' rate.
      {{GiB, GiB, 9e6, 20, 3, 3, false, recasts, 40},
       "Resending missed data to 2 clients: 120 datagrams queued, 40 a second, 0:03 left, 0:20 elapsed, 3 of "
       "3 "
       "clients ready"},
      {{GiB, GiB, 9e6, 20, 3, 3, false, {1, 0, GiB, false, 0, 1}},
       "Resending missed data to 1 client, 0:20 elapsed, 3 of 3 clients ready"},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(statusOf(entry.figures), entry.line);
  }
}

TEST(MulticastStatus, TheVerdictTellsCompletedStoppedAndFailedApart) {
  struct Case {
    VerdictFigures figures;
    Verdict verdict;
    const char* line;
  };
  // The average rate uses the unrounded time: 1024 MiB in 9.7 s is 105.6 MiB/s, although the time
  // itself reads 0:10. The stop request decides only for StoppedOrAlone, where it separates
  // Stopped from Failed; a changed image fails even when a stop was asked for.
  const Case cases[] = {
      {{Result::Complete, false, GiB, GiB, 9.7, allStayed(2)},
       Verdict::Completed,
       "Multicast completed: 1 GiB to 2 clients in 0:10 (105.6 MiB/s)."},
      // A stop asked for by the operator that came too late does not hide a completion.
      {{Result::Complete, true, GiB, GiB, 10, allStayed(1)},
       Verdict::Completed,
       "Multicast completed: 1 GiB to 1 client in 0:10 (102.4 MiB/s)."},
      {{Result::StoppedOrAlone, true, 512 * MiB, GiB, 5, allStayed(2)},
       Verdict::Stopped,
       "Multicast stopped by the operator after 512 MiB of 1 GiB (0:05)."},
      {{Result::StoppedOrAlone, false, 512 * MiB, GiB, 5, allStayed(2)},
       Verdict::Failed,
       "Multicast failed after 512 MiB of 1 GiB (0:05): no ready client was left, or the multicast could not "
       "be "
       "set up (result 1)."},
      {{Result::ImageChanged, true, 3 * MiB, GiB, 1, allStayed(2)},
       Verdict::Failed,
       "Multicast failed after 3 MiB of 1 GiB (0:01): a file of the image changed during the multicast "
       "(result 64)."},
      {{Result::FileUnreadable, false, 0, GiB, 0, allStayed(1)},
       Verdict::Failed,
       "Multicast failed after 0 bytes of 1 GiB (0:00): a file of the image cannot be opened (result 5)."},
  };
  for (const Case& entry : cases) {
    // Judged from the same result and stop request the formatter gets, so the enum and the wording
    // are checked against each other.
    EXPECT_EQ(judgeMulticast(entry.figures.result, entry.figures.stopAsked), entry.verdict);
    EXPECT_EQ(verdictOf(entry.figures), entry.line);
  }
}

// A departure from an IPv4 address (dotted) or an IPv6 one, and the program it gave.
Departure departure(const char* address, const char* program, uint32_t percent) {
  Departure left{};
  // A colon occurs in every IPv6 literal and in no dotted IPv4 one, so it picks the family. The
  // text must be a numeric address, since inet_pton resolves no names.
  if (std::strchr(address, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(left.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(51000);
    inet_pton(AF_INET6, address, &v6.sin6_addr);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(left.address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(51000);
    inet_pton(AF_INET, address, &v4.sin_addr);
  }
  // Cuts a program too long for the field and still terminates it.
  std::snprintf(left.program, sizeof left.program, "%s", program);
  left.percent = percent;
  return left;
}

// `ready` clients of which `left` left, the first of them described by `departures` (the
// roll call names at most DeparturesNamed).
RollCall withDepartures(uint32_t ready, uint32_t left, std::initializer_list<Departure> departures) {
  // The departed count comes from `left`, not from the list's length, so a case can have more
  // departures than it describes. `left` must not exceed `ready`, or the unsigned subtraction
  // wraps.
  RollCall call;
  call.ready = ready;
  call.stayed = ready - left;
  call.departed = left;
  for (const Departure& one : departures) {
    // Keeps `named` within the array; further entries are dropped here but remain in the departed
    // count.
    if (call.named < DeparturesNamed) {
      call.departures[call.named++] = one;
    }
  }
  return call;
}

TEST(MulticastStatus, TheVerdictCountsWhoStayedAndNamesWhoLeft) {
  const Departure a = departure("192.0.2.5", "client-a", 30);
  const Departure slow = departure("192.0.2.7", "client-slow", 88);
  // An empty program leaves out the parentheses after the address.
  const Departure v6 = departure("2001:db8::7", "", 100);
  // An IPv4-mapped IPv6 address is expected in its dotted form, 192.0.2.9.
  const Departure mapped = departure("::ffff:192.0.2.9", "client-9", 0);
  // A control character and a right-to-left override the program carries are shown as '?'.
  const Departure hostile = departure("192.0.2.11",
                                      "ab\x1b[2J\xe2\x80\xae"
                                      "cd",
                                      12);
  struct Case {
    VerdictFigures figures;
    const char* line;
  };
  // Clients are counted as stayed of ready once somebody left: 3 ready with 2 gone reads "1 of 3
  // clients". In the long case 12 left and ten are named, hence "and 2 more".
  const Case cases[] = {
      {{Result::Complete, false, 200 * MiB, 200 * MiB, 15, withDepartures(3, 2, {a, slow})},
       "Multicast completed: 200 MiB to 1 of 3 clients in 0:15 (13.3 MiB/s); 2 left before the end: "
       "192.0.2.5 (client-a) at 30 %, 192.0.2.7 (client-slow) at 88 %."},
      {{Result::Complete, false, GiB, GiB, 10, withDepartures(3, 1, {v6})},
       "Multicast completed: 1 GiB to 2 of 3 clients in 0:10 (102.4 MiB/s); 1 left before the end: "
       "2001:db8::7 at 100 %."},
      {{Result::Complete, false, GiB, GiB, 10, withDepartures(2, 1, {mapped})},
       "Multicast completed: 1 GiB to 1 of 2 clients in 0:10 (102.4 MiB/s); 1 left before the end: "
       "192.0.2.9 (client-9) at 0 %."},
      {{Result::Complete, false, GiB, GiB, 10, withDepartures(2, 1, {hostile})},
       "Multicast completed: 1 GiB to 1 of 2 clients in 0:10 (102.4 MiB/s); 1 left before the end: "
       "192.0.2.11 (ab?[2J?cd) at 12 %."},
      // Beyond the roll call's names the rest are counted.
      {{Result::Complete, false, GiB, GiB, 10,
        withDepartures(14, 12, {a, a, a, a, a, a, a, a, a, slow, a, a})},
       "Multicast completed: 1 GiB to 2 of 14 clients in 0:10 (102.4 MiB/s); 12 left before the end: "
       "192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, "
       "192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, "
       "192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, 192.0.2.5 (client-a) at 30 %, "
       "192.0.2.7 (client-slow) at 88 % and 2 more."},
      // Departures the roll had no room to describe are counted all the same.
      {{Result::Complete, false, GiB, GiB, 10, withDepartures(3, 1, {})},
       "Multicast completed: 1 GiB to 2 of 3 clients in 0:10 (102.4 MiB/s); 1 left before the end."},
      {{Result::StoppedOrAlone, true, 512 * MiB, GiB, 5, withDepartures(2, 1, {a})},
       "Multicast stopped by the operator after 512 MiB of 1 GiB (0:05); 1 left before the end: "
       "192.0.2.5 (client-a) at 30 %."},
      {{Result::StoppedOrAlone, false, 512 * MiB, GiB, 5, withDepartures(2, 2, {a, slow})},
       "Multicast failed after 512 MiB of 1 GiB (0:05): no ready client was left, or the multicast could not "
       "be "
       "set up (result 1); 2 left before the end: 192.0.2.5 (client-a) at 30 %, 192.0.2.7 (client-slow) at "
       "88 %."},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(verdictOf(entry.figures), entry.line);
  }
}

TEST(MulticastStatus, TheLongestVerdictFitsItsRoom) {
  // Ten IPv6 departures with programs of the longest length, and more left than named.
  const Departure longest = departure("2001:db8:1111:2222:3333:4444:5555:6666",
                                      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH", 100);
  // Starts with nobody named, so the loop below can fill every slot up to DeparturesNamed.
  RollCall call = withDepartures(400, 399, {});
  for (uint32_t index = 0; index < DeparturesNamed; ++index) {
    call.departures[call.named++] = longest;
  }
  const VerdictFigures figures{Result::ImageChanged, false, GiB, GiB, 3725, call};
  const std::string line = verdictOf(figures);
  // Checking the tail is enough, because a line cut short by its buffer would lose its end first.
  // 399 left minus 10 named gives 389.
  EXPECT_TRUE(line.ends_with(" and 389 more.")) << line;
}

}  // namespace
}  // namespace brantis
