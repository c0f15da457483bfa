/*
 * Builds client rosters from hand-made snapshots and checks the text table that newClientsReport
 * makes of them. The snapshots go through ClientRoster::apply as events would, report() turns the
 * roster into a string, and lines() cuts it into rows. With one client the rows are the header,
 * the client and the count, which is why row 1 is the one looked at. The tests cover alignment,
 * address forms, and the replacement of characters that could break or reorder a line.
 */
#include "console/clients_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "server/client_slot.h"
#include "ui/client_roster.h"

namespace brantis {
namespace {

// The code field stays zero, because the callers hand the event code to apply separately.
ClientSnapshot added(uint64_t clientId, const char* ipv4, uint16_t port) {
  ClientSnapshot snapshot{};
  snapshot.clientId = clientId;
  auto* address = reinterpret_cast<sockaddr_in*>(&snapshot.peerAddress);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  inet_pton(AF_INET, ipv4, &address->sin_addr);
  return snapshot;
}

// The program text is released right after apply, and reports made later still show it, so the
// roster must keep a copy of its own. The snapshot has no address either; the row is found by its
// client id.
void becomeReady(ClientRoster& roster, uint64_t clientId, uint32_t flags, const char16_t* program) {
  ClientSnapshot snapshot{};
  snapshot.clientId = clientId;
  snapshot.flags = flags;
  snapshot.program = duplicateString(program);
  roster.apply(ClientBecameReady, snapshot);
  release(snapshot.program);
}

// The report is a buffer the caller releases. Comparing its length with strlen shows that the text
// ends in a zero at that length and has no zero inside it.
std::string report(const ClientRoster& roster) {
  size_t length = 0;
  char* text = newClientsReport(roster, &length);
  EXPECT_NE(text, nullptr);
  std::string result = text == nullptr ? "" : std::string(text, length);
  EXPECT_EQ(result.size(), strlen(text == nullptr ? "" : text));
  release(text);
  return result;
}

// getline drops the line ends, and the one that closes the text adds no empty row: "a\nb\n" gives
// two rows.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    result.push_back(line);
  }
  return result;
}

TEST(ClientsReport, AnEmptyListHasTheHeaderAndTheCount) {
  ClientRoster roster;
  EXPECT_EQ(report(roster), "IP  Status  Information  Program  Operation  Waits  Lost\n0 clients\n");
}

TEST(ClientsReport, AlignsTheColumnsAndMarksEmptyCells) {
  ClientRoster roster;
  roster.apply(ClientAdded, added(1, "192.168.1.20", 50123));
  roster.apply(ClientAdded, added(2, "10.0.0.7", 4000));
  becomeReady(roster, 2, Ready | InfoAckPending | OpRestore, u"imager");
  // This event has no program, no address and no InfoAckPending flag, yet the expected row still
  // shows all three from the earlier events. What it brings is the 3 in the Waits column.
  ClientSnapshot busy{};
  busy.clientId = 2;
  busy.flags = Ready | Busy | OpRestore;
  busy.waitCount = 3;
  roster.apply(ClientReportedBusy, busy);

  const std::string expected =
      "IP                  Status     Information              Program  Operation  Waits  Lost\n"
      "192.168.1.20:50123  Connected  -                        -        -          -      -\n"
      "10.0.0.7:4000       Ready      Information Ack Pending  imager   Restore    3      -\n"
      "2 clients\n";
  EXPECT_EQ(report(roster), expected);

  // The snapshot is used again for its client id, 2. One client stays, and the count line turns to
  // the singular.
  roster.apply(ClientRemoved, busy);
  EXPECT_EQ(lines(report(roster)).back(), "1 client");
}

ClientSnapshot addedIpv6(uint64_t clientId, const char* ipv6, uint16_t port, uint32_t scope) {
  ClientSnapshot snapshot{};
  snapshot.clientId = clientId;
  auto* address = reinterpret_cast<sockaddr_in6*>(&snapshot.peerAddress);
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(port);
  address->sin6_scope_id = scope;
  inet_pton(AF_INET6, ipv6, &address->sin6_addr);
  return snapshot;
}

// The IP column reads as the events write an address, whatever the family the client came in.
TEST(ClientsReport, AddressesReadAsHostColonPort) {
  struct Case {
    ClientSnapshot snapshot;
    const char* cell;
  };
  // An IPv4-mapped IPv6 address reads as plain IPv4 without brackets, other IPv6 addresses get
  // brackets to keep the port apart, and a scope that is not zero follows a percent sign as a
  // number.
  const Case cases[] = {
      {added(1, "192.0.2.5", 51000), "192.0.2.5:51000"},
      {addedIpv6(2, "2001:db8::1", 51000, 0), "[2001:db8::1]:51000"},
      {addedIpv6(3, "::ffff:198.18.0.3", 39618, 0), "198.18.0.3:39618"},
      {addedIpv6(4, "::1", 80, 0), "[::1]:80"},
      {addedIpv6(5, "fe80::1", 7, 1), "[fe80::1%1]:7"},
  };
  for (const Case& c : cases) {
    ClientRoster roster;
    roster.apply(ClientAdded, c.snapshot);
    const std::vector<std::string> rows = lines(report(roster));
    ASSERT_EQ(rows.size(), 3u);
    // Two spaces in a row mark the end of the first cell, as an address has none inside.
    EXPECT_EQ(rows[1].substr(0, rows[1].find("  ")), c.cell);
  }
}

TEST(ClientsReport, ClientTextsCannotBreakTheLines) {
  ClientRoster roster;
  roster.apply(ClientAdded, added(5, "127.0.0.1", 9));
  becomeReady(roster, 5, Ready, u"evil\n[01/01/2026 00:00:00 AM] Server Stopped.\r\x1b[2J\u2028");
  const std::vector<std::string> rows = lines(report(roster));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[1].find("evil?[01/01/2026 00:00:00 AM] Server Stopped.??[2J?"), std::string::npos)
      << rows[1];
}

TEST(ClientsReport, ClientTextsCannotReorderWhatTheOperatorReads) {
  struct Reordering {
    const char* what;
    const char16_t* program;
    const char* shown;
  };
  const Reordering cases[] = {
      {"a right-to-left override and its end", u"img\u202Egnp.exe\u202C", "img?gnp.exe?"},
      {"the embeddings", u"\u202Aa\u202Bb\u202C", "?a?b?"},
      {"a left-to-right override", u"\u202Dx", "?x"},
      {"the isolates and their end", u"\u2066a\u2067b\u2068c\u2069", "?a?b?c?"},
      {"the marks", u"\u200Ea\u200Fb\u061Cc", "?a?b?c"},
  };
  for (const Reordering& test : cases) {
    SCOPED_TRACE(test.what);
    ClientRoster roster;
    roster.apply(ClientAdded, added(7, "127.0.0.1", 7));
    becomeReady(roster, 7, Ready | OpRestore, test.program);
    const std::vector<std::string> rows = lines(report(roster));
    ASSERT_EQ(rows.size(), 3u);
    // The two spaces before and the one after pin both ends of the cell, so a character left over
    // at either end makes the search fail.
    EXPECT_NE(rows[1].find(std::string("  ") + test.shown + " "), std::string::npos) << rows[1];
  }
}

TEST(ClientsReport, WidthsCountCharactersNotBytes) {
  ClientRoster roster;
  roster.apply(ClientAdded, added(1, "127.0.0.1", 1));
  roster.apply(ClientAdded, added(2, "127.0.0.1", 2));
  becomeReady(roster, 1, Ready, u"\u00E9t\u00E9");
  becomeReady(roster, 2, Ready, u"abc");
  const std::vector<std::string> rows = lines(report(roster));
  ASSERT_EQ(rows.size(), 4u);
  // Neither client has an operation flag, so both Operation cells read "Unknown", and its byte
  // offset tells where the column starts.
  const size_t operation1 = rows[1].find("Unknown");
  const size_t operation2 = rows[2].find("Unknown");
  // "été" takes five bytes for three characters: its row is two bytes longer before the column.
  EXPECT_EQ(operation1, operation2 + 2);
}

}  // namespace
}  // namespace brantis
