/*
 * Checks the client table from three sides: how flag bits choose text ids, how a roster's rows
 * change as client events are applied, and which ids the text table answers. The roster tests
 * build snapshots by hand, pass them to `apply` with an event code and read the row back through
 * `formatClientCell`, so they compare what a cell would show. A client has to be added first,
 * since an event for an id without a row changes nothing.
 */
#include "ui/client_roster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/memory.h"
#include "server/client_slot.h"
#include "ui/client_columns.h"
#include "ui/texts.h"

namespace brantis {
namespace {

// The empty braces zero what is not set here, so counters start at 0 and the address family stays
// 0.
ClientSnapshot snapshotOf(uint64_t clientId, uint32_t flags = 0) {
  ClientSnapshot snapshot{};
  snapshot.clientId = clientId;
  snapshot.flags = flags;
  return snapshot;
}

ClientSnapshot addedFrom(uint64_t clientId, const char* ipv4, uint16_t port) {
  ClientSnapshot snapshot = snapshotOf(clientId);
  // The peer address is viewed as an IPv4 socket address. Port and address go in as network byte
  // order, so the formatter has to swap the port back to show 50123.
  auto* address = reinterpret_cast<sockaddr_in*>(&snapshot.peerAddress);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  inet_pton(AF_INET, ipv4, &address->sin_addr);
  return snapshot;
}

// `row` is an index, not a client id, and must be below `count()`. The result is read up to the
// terminator the formatter writes.
std::u16string cell(const ClientRoster& roster, uint32_t row, uint32_t column) {
  char16_t text[256];
  formatClientCell(roster.row(row), column, text, 256);
  return text;
}

// Only for ids in the table: `lookupText` gives null for others, and a string cannot be built from
// null.
std::u16string text(uint32_t id) { return lookupText(id); }

// Each case sets a winning flag together with weaker ones. Status ranks Dropping, Busy, Ready,
// then connected; information ranks InfoAckPending, InstructionsPending, RecastRequested,
// RecastPending, MulticastAckPending; OpRestore beats OpValidate. The columns are judged
// separately, so Ready with InstructionsPending gives both a status and an information text.
TEST(ClientColumns, TheFirstMatchingFlagDecidesEachColumn) {
  struct Case {
    uint32_t flags;
    uint32_t status;
    // 0 stands for no text, which is why 0 must not be an id in the text table.
    uint32_t information;
    uint32_t operation;
  };
  const Case cases[] = {
      {0, TextConnected, 0, TextUnknown},
      {Dropping | Busy | Ready, TextOffline, 0, TextUnknown},
      {Busy | Ready, TextBusy, 0, TextUnknown},
      {Ready, TextReady, 0, TextUnknown},
      {InfoAckPending | InstructionsPending | RecastRequested, TextConnected, TextInformationAckPending,
       TextUnknown},
      {Ready | InstructionsPending | RecastRequested | MulticastAckPending, TextReady,
       TextInstructionsPending, TextUnknown},
      {RecastRequested | RecastPending, TextConnected, TextRequestingRecast, TextUnknown},
      {RecastPending | MulticastAckPending, TextConnected, TextWaitingForRecast, TextUnknown},
      {MulticastAckPending, TextConnected, TextWaitingForMulticastAck, TextUnknown},
      {OpRestore | OpValidate, TextConnected, 0, TextRestore},
      {OpValidate, TextConnected, 0, TextValidate},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(statusTextId(entry.flags), entry.status) << std::hex << entry.flags;
    EXPECT_EQ(informationTextId(entry.flags), entry.information) << std::hex << entry.flags;
    EXPECT_EQ(operationTextId(entry.flags), entry.operation) << std::hex << entry.flags;
  }
}

TEST(ClientColumns, HeadersFollowTheColumnOrder) {
  const char16_t* expected[] = {u"IP",        u"Status", u"Information", u"Program",
                                u"Operation", u"Waits",  u"Lost"};
  // The loop is bounded by the column count, not by the array, so a new column needs a new entry
  // in `expected`.
  for (uint32_t column = 0; column < ClientColumnCount; ++column) {
    EXPECT_EQ(text(clientColumnHeaderId(column)), expected[column]);
  }
  EXPECT_EQ(clientColumnHeaderId(ClientColumnCount), 0u);
}

TEST(ClientRoster, AClientThatConnectsAndDropsLeavesNoRow) {
  ClientRoster roster;
  ASSERT_TRUE(roster.apply(ClientAdded, addedFrom(1, "192.168.1.20", 50123)));
  ASSERT_EQ(roster.count(), 1u);
  EXPECT_EQ(cell(roster, 0, ColumnIp), u"192.168.1.20/50123");
  EXPECT_EQ(cell(roster, 0, ColumnStatus), text(TextConnected));
  // Counters at zero leave their cells empty on a new row instead of showing "0".
  for (uint32_t column : {ColumnInformation, ColumnProgram, ColumnOperation, ColumnWaits, ColumnLost}) {
    EXPECT_EQ(cell(roster, 0, column), u"") << column;
  }
  // This snapshot carries no address, so the row has to be found by its client id.
  ASSERT_TRUE(roster.apply(ClientRemoved, snapshotOf(1, Dropping)));
  EXPECT_EQ(roster.count(), 0u);
}

// Client 8 is added second and therefore sits at row 1. The steps run on the same row in order,
// and each relies on what the earlier events left in the cells.
TEST(ClientRoster, EachEventRefreshesOnlyItsCells) {
  ClientRoster roster;
  ASSERT_TRUE(roster.apply(ClientAdded, addedFrom(7, "10.0.0.1", 1000)));
  ASSERT_TRUE(roster.apply(ClientAdded, addedFrom(8, "10.0.0.2", 2000)));

  ClientSnapshot ready = snapshotOf(8, Ready | OpValidate);
  ready.program = duplicateString(u"imager 2.1");
  ASSERT_TRUE(roster.apply(ClientBecameReady, ready));
  // Releasing the text before the cell is read proves that the row holds its own copy.
  release(ready.program);
  EXPECT_EQ(cell(roster, 1, ColumnStatus), text(TextReady));
  EXPECT_EQ(cell(roster, 1, ColumnOperation), text(TextValidate));
  EXPECT_EQ(cell(roster, 1, ColumnProgram), u"imager 2.1");

  // A busy report counts the wait but leaves the status until a status-bearing event.
  ClientSnapshot busy = snapshotOf(8, Ready | Busy | OpValidate);
  busy.waitCount = 1;
  ASSERT_TRUE(roster.apply(ClientReportedBusy, busy));
  EXPECT_EQ(cell(roster, 1, ColumnWaits), u"1");
  EXPECT_EQ(cell(roster, 1, ColumnStatus), text(TextReady));

  // Both ranks show here: Busy wins over Ready for the status, and RecastRequested over
  // RecastPending for the information.
  ClientSnapshot recast = snapshotOf(8, Ready | Busy | RecastRequested | RecastPending | OpValidate);
  recast.lostCount = 12;
  ASSERT_TRUE(roster.apply(RecastCounted, recast));
  EXPECT_EQ(cell(roster, 1, ColumnLost), u"12");
  EXPECT_EQ(cell(roster, 1, ColumnStatus), text(TextBusy));
  EXPECT_EQ(cell(roster, 1, ColumnInformation), text(TextRequestingRecast));

  // Not busy refreshes the status, not the information.
  ASSERT_TRUE(roster.apply(ClientReportedNotBusy, snapshotOf(8, Ready | OpValidate)));
  EXPECT_EQ(cell(roster, 1, ColumnStatus), text(TextReady));
  EXPECT_EQ(cell(roster, 1, ColumnInformation), text(TextRequestingRecast));

  // With no information flag left the text id is 0, and this event does write that, emptying the
  // cell.
  ASSERT_TRUE(roster.apply(ClientStateChanged, snapshotOf(8, Ready | OpValidate)));
  EXPECT_EQ(cell(roster, 1, ColumnInformation), u"");

  // The other client kept its row as it was.
  EXPECT_EQ(cell(roster, 0, ColumnIp), u"10.0.0.1/1000");
  EXPECT_EQ(cell(roster, 0, ColumnProgram), u"");

  // Removing row 0 moves client 8 from index 1 to index 0, so an index must not be kept across a
  // removal.
  ASSERT_TRUE(roster.apply(ClientRemoved, snapshotOf(7)));
  ASSERT_EQ(roster.count(), 1u);
  EXPECT_EQ(roster.row(0).clientId, 8u);
}

TEST(ClientRoster, EventsForClientsWithoutARowChangeNothing) {
  ClientRoster roster;
  ASSERT_TRUE(roster.apply(ClientAdded, addedFrom(1, "10.0.0.1", 1000)));
  for (uint32_t code :
       {ClientRemoved, ClientBecameReady, RecastCounted, ClientReportedBusy, ClientStateChanged}) {
    // An unknown id is not a failure: `apply` still returns true. Ready and Busy are set so that a
    // change to the wrong row would show in its status.
    EXPECT_TRUE(roster.apply(code, snapshotOf(99, Ready | Busy)));
  }
  ASSERT_EQ(roster.count(), 1u);
  EXPECT_EQ(cell(roster, 0, ColumnStatus), text(TextConnected));
  EXPECT_EQ(roster.find(99), -1);
}

TEST(ClientRoster, AnAddressThatCannotBeConvertedLeavesTheCellEmpty) {
  ClientRoster roster;
  // A failed conversion costs only the cell's text; the client still gets its row.
  ASSERT_TRUE(roster.apply(ClientAdded, snapshotOf(3)));  // family 0
  ASSERT_EQ(roster.count(), 1u);
  EXPECT_EQ(cell(roster, 0, ColumnIp), u"");
}

TEST(ClientRoster, CellsAreCutToTheBuffer) {
  ClientRoster roster;
  ASSERT_TRUE(roster.apply(ClientAdded, addedFrom(1, "192.168.100.200", 65535)));
  char16_t small[6];
  formatClientCell(roster.row(0), ColumnIp, small, 6);
  EXPECT_EQ(std::u16string(small), u"192.1");
  ClientSnapshot lost = snapshotOf(1);
  lost.lostCount = 4294967295u;
  ASSERT_TRUE(roster.apply(RecastCounted, lost));
  formatClientCell(roster.row(0), ColumnLost, small, 6);
  EXPECT_EQ(std::u16string(small), u"42949");
  // The cut happens in the caller's buffer only; the row still yields the ten digits of the
  // largest 32-bit count.
  EXPECT_EQ(cell(roster, 0, ColumnLost), u"4294967295");
}

TEST(Texts, EveryIdOfTheTableHasItsTextAndNoOtherHasOne) {
  for (uint32_t id = FirstTextId; id <= LastTextId; ++id) {
    EXPECT_NE(lookupText(id), nullptr) << id;
  }
  EXPECT_EQ(lookupText(FirstTextId - 1), nullptr);
  EXPECT_EQ(lookupText(LastTextId + 1), nullptr);
  EXPECT_EQ(lookupText(0), nullptr);
  // The state-change lines are logged by code: 130 + code - 1.
  const char16_t* lines[] = {u"Server Started.\n",    u"Server Stopped.\n",   u"Multicast Started.\n",
                             u"Multicast Stopped.\n", u"Multicast Paused.\n", u"Multicast Resumed.\n"};
  // Code 1 gives id 130 and code 6 gives 135, so these six texts must stay adjacent and in the
  // order of the codes.
  for (uint32_t code = 1; code <= 6; ++code) {
    EXPECT_EQ(text(TextServerStarted + code - 1), lines[code - 1]);
  }
}

}  // namespace
}  // namespace brantis
