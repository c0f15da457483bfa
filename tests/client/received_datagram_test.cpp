// Hostile input on the group socket: every size from nothing up, markers of the wrong size,
// positions at the top of the 64-bit range and data past the image end, and datagrams from
// other senders, must each come out as something the receiver can safely act on.
#include "client/received_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a datagram of totalLength bytes that starts with a little-endian 64-bit value. The buffer
// is at least 8 bytes while that value is written and is cut afterwards, so a shorter length
// cannot make the write overrun. withHeader(0, 9) gives eight zero bytes and one 0xA5.
Bytes withHeader(uint64_t first, uint32_t totalLength, uint8_t fill = 0xA5) {
  Bytes bytes(totalLength < 8 ? 8 : totalLength, fill);
  writeLe64(bytes.data(), first);
  bytes.resize(totalLength);
  return bytes;
}

TEST(ReceivedDatagram, ClassifiesEveryShapeOfInput) {
  constexpr uint64_t ImageSize = 10000;
  Bytes announcement(AnnouncementSize);
  // Position 1464, length 2928 and 3 ready clients: the table checks the first two, and the
  // separate call after the loop checks the client count, for which Case has no field.
  buildAnnouncement(announcement.data(), 1464, 2928, 3);
  Bytes passEnd(PassEndSize);
  buildPassEnd(passEnd.data(), 4392);
  Bytes longAnnouncement = announcement;
  longAnnouncement.push_back(0);
  // The marker bytes stay intact and only the size is wrong, so this case and the lengthened
  // announcement show that a marker must also have its exact size.
  Bytes shortPassEnd(passEnd.begin(), passEnd.end() - 1);

  struct Case {
    const char* name;
    Bytes bytes;
    bool truncated;
    DatagramVerdict verdict;
    uint64_t position;
    uint64_t length;
  };
  // Positions and lengths are worked out against an image of 10000 bytes: data at 9900 carries
  // 1464 bytes, of which 100 are inside. Near the top of the range, one byte at 0xFFFFFFFFFFFFFFFD
  // ends at 0xFFFFFFFFFFFFFFFE and is merely outside the image, while two bytes end at
  // 0xFFFFFFFFFFFFFFFF and make the datagram malformed.
  const Case cases[] = {
      {"empty", {}, false, DatagramVerdict::Malformed, 0, 0},
      {"one byte", {0}, false, DatagramVerdict::Malformed, 0, 0},
      {"seven bytes", Bytes(7, 0), false, DatagramVerdict::Malformed, 0, 0},
      {"a header without data", withHeader(0, 8), false, DatagramVerdict::Malformed, 0, 0},
      {"the smallest data datagram", withHeader(0, 9), false, DatagramVerdict::Data, 0, 1},
      {"nine bytes of all ones is no data", Bytes(9, 0xFF), false, DatagramVerdict::Malformed, 0, 0},
      {"a full data datagram", withHeader(1464, 1472), false, DatagramVerdict::Data, 1464, 1464},
      {"data cut at the image end", withHeader(ImageSize - 100, 1472), false, DatagramVerdict::Data,
       ImageSize - 100, 100},
      {"data at the image end", withHeader(ImageSize, 1472), false, DatagramVerdict::OutsideImage, ImageSize,
       0},
      {"data far past the image end", withHeader(uint64_t{1} << 62, 100), false,
       DatagramVerdict::OutsideImage, uint64_t{1} << 62, 0},
      {"data ending exactly below the markers", withHeader(0xFFFFFFFFFFFFFFFDull, 9), false,
       DatagramVerdict::OutsideImage, 0xFFFFFFFFFFFFFFFDull, 0},
      {"data that would run into the markers", withHeader(0xFFFFFFFFFFFFFFFDull, 10), false,
       DatagramVerdict::Malformed, 0, 0},
      {"an announcement", announcement, false, DatagramVerdict::Announcement, 1464, 2928},
      {"an announcement one byte long", longAnnouncement, false, DatagramVerdict::Malformed, 0, 0},
      {"an announcement marker alone", withHeader(AnnouncementMarker, 8), false, DatagramVerdict::Malformed,
       0, 0},
      {"an end of pass", passEnd, false, DatagramVerdict::PassEnd, 4392, 0},
      {"an end of pass one byte short", shortPassEnd, false, DatagramVerdict::Malformed, 0, 0},
      {"an end-of-pass marker with data", withHeader(PassEndMarker, 1472), false, DatagramVerdict::Malformed,
       0, 0},
      {"a datagram that did not fit", withHeader(0, 1472), true, DatagramVerdict::Truncated, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedDatagram datagram =
        classifyDatagram(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.truncated, ImageSize);
    EXPECT_EQ(datagram.verdict, c.verdict);
    // Position is compared just for the verdicts that carry one, and length for data and
    // announcements; for the others the zeros in the table are fillers that nothing checks.
    if (c.verdict == DatagramVerdict::Data || c.verdict == DatagramVerdict::Announcement ||
        c.verdict == DatagramVerdict::PassEnd || c.verdict == DatagramVerdict::OutsideImage) {
      EXPECT_EQ(datagram.position, c.position);
    }
    if (c.verdict == DatagramVerdict::Data || c.verdict == DatagramVerdict::Announcement) {
      EXPECT_EQ(datagram.length, c.length);
    }
  }
  const ReceivedDatagram announced =
      classifyDatagram(announcement.data(), AnnouncementSize, false, ImageSize);
  EXPECT_EQ(announced.readyClients, 3u);
}

// With an image size of 0 even position 0 is at the end, so well-formed data counts as outside.
// The second call passes a null pointer with length 0, which must be judged by its length without
// reading a byte.
TEST(ReceivedDatagram, NothingIsDataForAnEmptyImage) {
  const Bytes data = withHeader(0, 100);
  EXPECT_EQ(classifyDatagram(data.data(), 100, false, 0).verdict, DatagramVerdict::OutsideImage);
  EXPECT_EQ(classifyDatagram(nullptr, 0, false, 0).verdict, DatagramVerdict::Malformed);
}

// The address decides and the port does not: the accepted pairs differ in port, and the rejected
// hosts differ in address even where the ports match. An IPv4 address in its IPv6-mapped form must
// equal the plain one, as a dual-stack socket reports IPv4 senders that way. A zeroed source has
// no address family and matches nothing.
TEST(ReceivedDatagram, OnlyTheServersAddressCounts) {
  const struct {
    const char* name;
    sockaddr_storage source;
    sockaddr_storage server;
    bool accepted;
  } cases[] = {
      {"the server, any port", test_support::ipv4Address("10.1.2.3", 40000),
       test_support::ipv4Address("10.1.2.3", 9000), true},
      {"another host", test_support::ipv4Address("10.1.2.4", 9000),
       test_support::ipv4Address("10.1.2.3", 9000), false},
      {"another loopback address", test_support::ipv4Address("127.0.0.2", 9000),
       test_support::ipv4Address("127.0.0.1", 9000), false},
      {"the server seen through a dual-stack socket", test_support::ipv6Address("::ffff:10.1.2.3", 1),
       test_support::ipv4Address("10.1.2.3", 2), true},
      {"an IPv6 server", test_support::ipv6Address("fd00::7", 1), test_support::ipv6Address("fd00::7", 2),
       true},
      {"another IPv6 host", test_support::ipv6Address("fd00::8", 1), test_support::ipv6Address("fd00::7", 2),
       false},
      {"IPv6 against IPv4", test_support::ipv6Address("fd00::7", 1), test_support::ipv4Address("10.1.2.3", 2),
       false},
      {"no address at all", sockaddr_storage{}, test_support::ipv4Address("10.1.2.3", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentByServer(c.source, c.server), c.accepted);
  }
}

}  // namespace
}  // namespace brantis
