// The rooms of one host: their names follow the resolver's rule for session names and always
// fit, a name has one holder at a time, and a look-up handed on reaches the room it names.
#include "multicast/room_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "multicast/room_forward.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

// The string is made from the returned length and not up to a zero byte, so the comparisons see
// each byte that belongs to the name.
std::string nameOf(uint32_t port, const std::string& session) {
  char name[LocalNameCapacity];
  const uint32_t length = roomName(name, port, reinterpret_cast<const uint8_t*>(session.data()),
                                   static_cast<uint32_t>(session.size()));
  EXPECT_LE(length, LocalNameCapacity);
  return std::string(name, length);
}

TEST(RoomRegistry, NamesFollowTheResolversRuleForSessionNamesAndFit) {
  // At two hex digits a byte, as in the short name below, 509 bytes would take 1018 digits. The
  // second name differs from the first in its last byte only.
  const std::string longName(509, 'x');
  std::string longOther = longName;
  longOther.back() = 'y';
  // The name is a fixed prefix, the port, and the session name in lower case as hex: 72 6f 6f 6d
  // 31 is "room1".
  EXPECT_EQ(nameOf(31527, "Room1"), "brantis-room/31527/726f6f6d31");
  struct PairCase {
    uint32_t firstPort;
    std::string first;
    uint32_t secondPort;
    std::string second;
    bool same;
  };
  // The bytes C9 and E9 differ by 0x20, just as an ASCII letter and its other case do, yet they
  // must stay apart.
  const PairCase cases[] = {
      {31527, "Room1", 31527, "ROOM1", true},
      {31527, "Room1", 31527, "Room2", false},
      {31527, "Room1", 40000, "Room1", false},
      {31527, "R\xC9", 31527, "r\xE9", false},  // only ASCII letters fold
      {31527, longName, 31527, std::string(509, 'X'), true},
      {31527, longName, 31527, longOther, false},  // the last byte of a long name still counts
      {31527, "", 31527, "", true},
  };
  for (const PairCase& test : cases) {
    SCOPED_TRACE(test.first.substr(0, 8) + " / " + test.second.substr(0, 8));
    EXPECT_EQ(nameOf(test.firstPort, test.first) == nameOf(test.secondPort, test.second), test.same);
  }
}

// A room "Lab" registered on a port that this test holds, so that no other test shares it.
class RoomRegistryTest : public ::testing::Test {
 protected:
  // The held UDP port and the room do not collide: registerRoom takes a local name made from the
  // port number, not the port itself.
  void SetUp() override {
    holder_ = test_support::holdWildcardPort(SOCK_DGRAM, &port_);
    ASSERT_GE(holder_, 0);
    int error = 0;
    room_ = registerRoom(port_, "Lab", &error);
    ASSERT_NE(room_, InvalidSocket) << error;
  }

  void TearDown() override {
    // A test that closes the room itself sets room_ to InvalidSocket, so that no descriptor is
    // closed twice.
    if (room_ != InvalidSocket) {
      close(room_);
    }
    close(holder_);
  }

  uint32_t port_ = 0;
  int holder_ = -1;
  Socket room_ = InvalidSocket;
};

TEST_F(RoomRegistryTest, ARoomHasOneHolderAndIsCountedWhileHeld) {
  int error = 0;
  // "LAB" folds to the same name as "Lab", so the system refuses it as an address in use.
  EXPECT_EQ(registerRoom(port_, "LAB", &error), InvalidSocket);
  EXPECT_EQ(error, EADDRINUSE);
  uint32_t count = 0;
  ASSERT_TRUE(countRooms(port_, &count));
  EXPECT_EQ(count, 1u);
  // Closing the socket is all it takes to give the name up: the count falls to 0 and the name can
  // be registered again.
  close(room_);
  room_ = InvalidSocket;
  ASSERT_TRUE(countRooms(port_, &count));
  EXPECT_EQ(count, 0u);
  const Socket again = registerRoom(port_, "lab", &error);
  EXPECT_NE(again, InvalidSocket) << error;
  close(again);
}

TEST_F(RoomRegistryTest, ALookupHandedOnReachesTheRoomItNames) {
  int error = 0;
  const Socket sender = openLocalDatagram(nullptr, 0, &error);
  ASSERT_NE(sender, InvalidSocket);
  const sockaddr_storage client = test_support::ipv4Address("127.0.0.1", 5000);
  // Two zero bytes, then the name, which ends at the next zero. "lAb" folds to the room's name;
  // the 'z' is no part of it but must still arrive, since the look-up is handed on whole.
  const uint8_t lookup[] = {0, 0, 'l', 'A', 'b', 0, 'z'};
  // The result is 0 when the look-up was handed on, else an error number.
  EXPECT_EQ(forwardLookup(sender, port_, lookup, sizeof lookup, client, in6_addr{}), 0);
  uint8_t message[MaxRoomForwardLength];
  const int64_t received = receiveLocalDatagram(room_, message, sizeof message);
  RoomForward forward;
  ASSERT_TRUE(readRoomForward(message, static_cast<uint32_t>(received), &forward));
  ASSERT_EQ(forward.lookupLength, sizeof lookup);
  EXPECT_EQ(std::memcmp(forward.lookup, lookup, sizeof lookup), 0);

  const uint8_t other[] = {0, 0, 'n', 'o', 'b', 'o', 'd', 'y'};
  const int nobody = forwardLookup(sender, port_, other, sizeof other, client, in6_addr{});
  // Which of the two errors tells that nobody holds the name depends on the kind of local address,
  // so either will do.
  EXPECT_TRUE(nobody == ECONNREFUSED || nobody == ENOENT) << nobody;
  // The name would match the room, so the refusal rests on the first byte, which is not zero.
  const uint8_t notALookup[] = {1, 0, 'L', 'a', 'b'};
  EXPECT_EQ(forwardLookup(sender, port_, notALookup, sizeof notALookup, client, in6_addr{}), EINVAL);
  // Neither of the last two look-ups may have reached the room. The receive must return at once on
  // an empty queue, or the test would hang here.
  EXPECT_EQ(receiveLocalDatagram(room_, message, sizeof message), -1);
  close(sender);
}

}  // namespace
}  // namespace brantis
