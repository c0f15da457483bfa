#include "multicast/multicast_roll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/client_drop.h"
#include "server/client_events.h"
#include "server/event_flags.h"

namespace brantis {
namespace {

constexpr uint64_t ImageBytes = 1000;

// What happens to one ready client while the multicast runs: it stays to the end, its
// connection ends and the transport removes its slot, the session drops it (its slot stays
// until the transport removes it), or the transport marks it going and the roll only sees it
// at the end.
enum class Fate { Stays, Removed, Dropped, GoingAtTheEnd };

struct Happening {
  Fate fate;
  uint64_t position;  // where the stream is when the roll looks after it happened
};

class MulticastRollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExclusiveHold hold(table);
    ASSERT_NE(table.clientSlots.appendZeroed(), nullptr);
    PollEntry* listener = table.sockets.appendZeroed();
    ASSERT_NE(listener, nullptr);
    listener->socket = InvalidPollHandle;
  }

  void TearDown() override {
    {
      ExclusiveHold hold(table);
      table.freeArrays();
    }
  }

  // A client from 192.0.2.<host> that gave the program, ready or not; its id.
  uint64_t addClient(uint32_t host, const char* program, bool ready) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(50000 + host));
    v4.sin_addr.s_addr = htonl(0xC0000200u + host);
    ExclusiveHold hold(table);
    EXPECT_EQ(table.addClient(InvalidSocket, address, sizeof(sockaddr_in)), 0u);
    ClientSlot& slot = table.clientSlots[table.clientSlots.count() - 1];
    std::strncpy(slot.program, program, ProgramCapacity - 1);
    if (ready) {
      setFlags(slot, Ready);
    }
    return slot.clientId;
  }

  uint32_t indexOf(uint64_t clientId) {
    for (uint32_t i = 1; i < table.clientSlots.count(); ++i) {
      if (table.clientSlots[i].clientId == clientId) {
        return i;
      }
    }
    return 0;
  }

  void happen(uint64_t clientId, Fate fate) {
    if (fate == Fate::Removed) {
      ExclusiveHold hold(table);
      table.removeSlot(indexOf(clientId));
    } else if (fate == Fate::Dropped) {
      SharedHold hold(table);
      dropClient(table, indexOf(clientId), GoneTimedOut);
    } else if (fate == Fate::GoingAtTheEnd) {
      SharedHold hold(table);
      setFlags(table.clientSlots[indexOf(clientId)], Dropping);
    }
  }

  // Multicast finished goes to every ready client still connected, as the multicast thread
  // sends it.
  void finish(uint64_t position) {
    roll.noteDepartures(table, position);
    {
      SharedHold hold(table);
      for (uint32_t i = 1; i < table.clientSlots.count(); ++i) {
        if ((loadFlags(table.clientSlots[i]) & (Ready | Dropping)) == Ready) {
          roll.noteStayed(table.clientSlots[i]);
        }
      }
    }
    roll.finish(position);
  }

  EventFlags sendWake;
  ClientTable table{sendWake};
  MulticastRoll roll;
};

std::string described(const Departure& departure) {
  char host[INET_ADDRSTRLEN] = "";
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(departure.address);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  char text[128];
  std::snprintf(text, sizeof text, "%s (%s) at %u %%", host, departure.program, departure.percent);
  return text;
}

TEST_F(MulticastRollTest, TheRollCallCountsWhoStayedAndNamesWhoLeftWhereTheStreamWas) {
  struct Case {
    const char* name;
    std::vector<Happening> happenings;  // one per ready client, in the order they happen
    uint64_t endPosition;
    uint32_t stayed;
    std::vector<std::string> departures;  // as noticed
  };
  const std::vector<Case> cases = {
      {"none left", {{Fate::Stays, 0}, {Fate::Stays, 0}, {Fate::Stays, 0}}, ImageBytes, 3, {}},
      {"one removed, one dropped",
       {{Fate::Removed, 300}, {Fate::Stays, 0}, {Fate::Dropped, 885}},
       ImageBytes,
       1,
       {"192.0.2.1 (client-1) at 30 %", "192.0.2.3 (client-3) at 88 %"}},
      {"the order is that of the leaving, not of the table",
       {{Fate::Stays, 0}, {Fate::Dropped, 500}, {Fate::Removed, 100}},
       ImageBytes,
       1,
       {"192.0.2.3 (client-3) at 10 %", "192.0.2.2 (client-2) at 50 %"}},
      {"going when the multicast ends: where it ended",
       {{Fate::GoingAtTheEnd, 0}, {Fate::Stays, 0}},
       ImageBytes,
       1,
       {"192.0.2.1 (client-1) at 100 %"}},
      {"all left",
       {{Fate::Removed, 0}, {Fate::Removed, 999}},
       999,
       0,
       {"192.0.2.1 (client-1) at 0 %", "192.0.2.2 (client-2) at 99 %"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    TearDown();
    SetUp();
    // A client that is not ready is not on the roll, whatever becomes of it.
    const uint64_t bystander = addClient(99, "bystander", false);
    std::vector<uint64_t> ids;
    for (size_t index = 0; index < entry.happenings.size(); ++index) {
      const std::string program = "client-" + std::to_string(index + 1);
      ids.push_back(addClient(static_cast<uint32_t>(index + 1), program.c_str(), true));
    }
    roll.begin(table, ImageBytes);
    happen(bystander, Fate::Removed);
    roll.noteDepartures(table, 0);
    std::vector<std::string> reported;
    for (const Departure* left = roll.takeDeparture(); left != nullptr; left = roll.takeDeparture()) {
      reported.push_back(described(*left));
    }
    EXPECT_TRUE(reported.empty());
    // In the order of the happenings' positions, as the stream moves on.
    std::vector<size_t> order(ids.size());
    for (size_t index = 0; index < order.size(); ++index) {
      order[index] = index;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return entry.happenings[a].position < entry.happenings[b].position;
    });
    for (size_t index : order) {
      happen(ids[index], entry.happenings[index].fate);
      roll.noteDepartures(table, entry.happenings[index].position);
    }
    finish(entry.endPosition);
    for (const Departure* left = roll.takeDeparture(); left != nullptr; left = roll.takeDeparture()) {
      reported.push_back(described(*left));
    }
    const RollCall call = roll.lastRollCall();
    EXPECT_EQ(call.ready, entry.happenings.size());
    EXPECT_EQ(call.stayed, entry.stayed);
    EXPECT_EQ(call.departed, entry.departures.size());
    std::vector<std::string> named;
    for (uint32_t index = 0; index < call.named; ++index) {
      named.push_back(described(call.departures[index]));
    }
    EXPECT_EQ(named, entry.departures);
    // Each departure is reported once.
    EXPECT_EQ(reported, entry.departures);
  }
}

TEST_F(MulticastRollTest, BeyondTheNamedDeparturesTheRestAreCounted) {
  constexpr uint32_t Clients = DeparturesNamed + 5;
  std::vector<uint64_t> ids;
  for (uint32_t index = 0; index < Clients; ++index) {
    ids.push_back(addClient(index + 1, "many", true));
  }
  roll.begin(table, ImageBytes);
  for (uint32_t index = 0; index + 1 < Clients; ++index) {
    happen(ids[index], Fate::Removed);
    roll.noteDepartures(table, index * 10);
  }
  finish(ImageBytes);
  const RollCall call = roll.lastRollCall();
  EXPECT_EQ(call.ready, Clients);
  EXPECT_EQ(call.stayed, 1u);
  EXPECT_EQ(call.departed, Clients - 1);
  ASSERT_EQ(call.named, DeparturesNamed);
  EXPECT_EQ(described(call.departures[DeparturesNamed - 1]), "192.0.2.10 (many) at 9 %");
}

TEST_F(MulticastRollTest, AMulticastUnderWayHasNoRollCallYet) {
  addClient(1, "one", true);
  roll.begin(table, ImageBytes);
  finish(ImageBytes);
  EXPECT_EQ(roll.lastRollCall().stayed, 1u);
  // The next one begins: until it finishes, nothing of the last one is worded for it.
  roll.begin(table, ImageBytes);
  const RollCall call = roll.lastRollCall();
  EXPECT_EQ(call.ready, 0u);
  EXPECT_EQ(call.stayed, 0u);
  EXPECT_EQ(call.departed, 0u);
}

}  // namespace
}  // namespace brantis
