// The sending side of the multicast thread over real sockets: the group is 127.0.0.1 at a
// free port, a plain UDP socket receives what the server sends, and the clients are slots
// whose connections are loopback TCP connections, so that their local addresses are real.
#include "multicast/group_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/result.h"
#include "server/client_events.h"
#include "session/session_core.h"

namespace brantis {
namespace {

using namespace test_support;

constexpr int WaitBoundMs = 10000;

class GroupSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.install();
    folder = makeTempFolder("brantis-sender");
    ASSERT_FALSE(folder.empty());
    uint16_t port = 0;
    receiver = openLoopbackReceiver(&port);
    ASSERT_GE(receiver, 0);
    server.multicastPort = port;
    server.multicastAddressText = newText("127.0.0.1");
    ASSERT_TRUE(addListenerSlot(server));
  }

  void TearDown() override {
    closeGroupSending(server);
    for (int socket : sockets) {
      close(socket);
    }
    close(receiver);
    std::remove(imagePath.c_str());
    std::remove(folder.c_str());
    LogRecorder::uninstall();
  }

  // A client connected over the given local address; returns its slot index.
  uint32_t addClient(const char* local = "127.0.0.1") {
    int& listener = listeners[local];
    if (listener == 0) {
      listener = listenOn(local);
      sockets.push_back(listener);
    }
    const LoopbackPair pair = connectTo(listener);
    EXPECT_GE(pair.accepted, 0);
    sockets.push_back(pair.accepted);
    sockets.push_back(pair.connecting);
    uint32_t index = 0;
    EXPECT_EQ(addToTable(server, pair, &index), 0u);
    return index;
  }

  // An image of `size` bytes, opened at 0 with the read-ahead window (unless the test goes
  // without), and the group socket with a buffer of the packet size: what the multicast
  // thread has when its passes begin.
  void prepare(uint64_t size, uint32_t packetSize = DefaultPacketSize, bool readAhead = true) {
    imagePath = folder + "/disk.img";
    ASSERT_TRUE(writeImageFile(imagePath, size));
    ASSERT_EQ(nameImage(server, imagePath), Result::Success);
    {
      const ImageFileSet::Access hold(server.files);
      ASSERT_EQ(server.files.seekTo(0), Result::Success);
      ASSERT_TRUE(!readAhead || server.files.reserveReadAhead(ImageFileSet::ReadAheadBytes));
    }
    ASSERT_TRUE(openGroupSending(server, packetSize));
  }

  void setRange(uint64_t start, uint64_t length) {
    multicast.rangeStart = start;
    multicast.sendPosition = start;
    multicast.rangeRemaining = length;
    multicast.rangeEnd = start + length;
    const ImageFileSet::Access hold(server.files);
    ASSERT_EQ(server.files.moveTo(start), Result::Success);
  }

  // What the pass control does with one data datagram.
  Result sendOne(uint32_t* sent) {
    const Result result = multicast.sendDataDatagram(sent);
    multicast.sendPosition += *sent;
    multicast.rangeRemaining -= *sent;
    return result;
  }

  // The next datagram, or an empty one when none came within the bound.
  Bytes receiveDatagram(int timeoutMs = WaitBoundMs) {
    pollfd entry{receiver, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) {
      return {};
    }
    Bytes datagram(70000);
    const ssize_t got = recv(receiver, datagram.data(), datagram.size(), 0);
    datagram.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return datagram;
  }

  // The result points into the datagram, which must outlive it.
  ParsedDatagram parse(const Bytes& datagram) {
    ParsedDatagram parsed;
    EXPECT_TRUE(parseDatagram(datagram.data(), datagram.size(), &parsed));
    return parsed;
  }

  // Nothing went out before this point: the pass end sent now is the next datagram.
  void expectNothingSentSoFar() {
    multicast.sendPosition = 0xABCD;
    ASSERT_TRUE(multicast.sendPassEnd());
    const Bytes next = receiveDatagram();
    ASSERT_EQ(next.size(), PassEndSize);
    EXPECT_EQ(readLe64(next.data() + 8), 0xABCDu);
  }

  bool logged(const std::u16string& line) { return log.logged(line); }

  QuietServer server;
  // The multicast thread's own state and steps, which these tests drive.
  MulticasterPeer multicast{server.multicast};
  LogRecorder log;
  std::string folder;
  std::string imagePath;
  int receiver = -1;
  std::vector<int> sockets;
  std::map<std::string, int> listeners;
};

TEST(ParseGroupAddress, TakesNumericAddressesOnlyAndDropsPortsAndScopes) {
  struct Case {
    const char* text;
    bool parsed;
    int family;
    const char* address;  // as inet_ntop writes it
  };
  const Case cases[] = {
      {"239.198.10.10", true, AF_INET, "239.198.10.10"},
      {"127.0.0.1", true, AF_INET, "127.0.0.1"},
      {"239.1.2.3:5000", true, AF_INET, "239.1.2.3"},
      {"ff15::1234", true, AF_INET6, "ff15::1234"},
      {"[ff15::1234]:7000", true, AF_INET6, "ff15::1234"},
      {"ff02::1%2", true, AF_INET6, "ff02::1"},
      {"[ff02::1%lo]", true, AF_INET6, "ff02::1"},
      {"::ffff:239.1.2.3", true, AF_INET6, "::ffff:239.1.2.3"},
      {"", false, 0, nullptr},
      {"group.example", false, 0, nullptr},
      {"239.1.2", false, 0, nullptr},
      {"256.1.2.3", false, 0, nullptr},
      {"239.1.2.3:", false, 0, nullptr},
      {"239.1.2.3:65536", false, 0, nullptr},
      {"239.1.2.3:50x", false, 0, nullptr},
      {"[ff15::1]:", false, 0, nullptr},
      {"[ff15::1", false, 0, nullptr},
      {"ff02::1%", false, 0, nullptr},
      {" 239.1.2.3", false, 0, nullptr},
      {"239.1.2.3\xC3\xA9", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage record;
    std::memset(&record, 0x5A, sizeof(record));
    ASSERT_EQ(parseGroupAddress(c.text, 4321, record), c.parsed);
    if (!c.parsed) {
      const sockaddr_storage zero{};
      EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
      continue;
    }
    ASSERT_EQ(record.ss_family, c.family);
    char text[INET6_ADDRSTRLEN] = {};
    if (c.family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(&record);
      EXPECT_EQ(address->sin_port, htons(4321));
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    } else {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(&record);
      EXPECT_EQ(address->sin6_port, htons(4321));
      EXPECT_EQ(address->sin6_scope_id, 0u);
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
    }
    EXPECT_STREQ(text, c.address);
  }
  sockaddr_storage record;
  EXPECT_FALSE(parseGroupAddress(nullptr, 1, record));
}

TEST_F(GroupSenderTest, UnparsableGroupAddressOpensNoSocket) {
  release(server.multicastAddressText);
  server.multicastAddressText = newText("not-an-address");
  EXPECT_FALSE(multicast.openGroupSocket());
  EXPECT_EQ(multicast.multicastSocket, InvalidSocket);
  EXPECT_TRUE(logged(u"Invalid multicast address\n"));
}

TEST_F(GroupSenderTest, RangeGoesOutInPacketSizedDatagramsAndThePassEndCarriesItsEnd) {
  addClient();
  prepare(20000);
  setRange(0, 3000);
  const uint64_t expectedPositions[] = {0, 1464, 2928};
  const uint32_t expectedLengths[] = {1464, 1464, 72};
  for (size_t i = 0; i < 3; ++i) {
    uint32_t sent = 0;
    ASSERT_EQ(sendOne(&sent), Result::Complete);
    EXPECT_EQ(sent, expectedLengths[i]);
    const Bytes datagram = receiveDatagram();
    const ParsedDatagram parsed = parse(datagram);
    ASSERT_EQ(parsed.kind, DatagramData);
    EXPECT_EQ(parsed.position, expectedPositions[i]);
    ASSERT_EQ(parsed.dataLength, expectedLengths[i]);
    for (uint32_t k = 0; k < expectedLengths[i]; ++k) {
      ASSERT_EQ(parsed.data[k], imageByte(expectedPositions[i] + k)) << "byte " << k;
    }
  }
  EXPECT_EQ(multicast.rangeRemaining.load(), 0u);

  // The range is used up: the next datagram would cross its end.
  uint32_t sent = 99;
  EXPECT_EQ(multicast.sendDataDatagram(&sent), Result::OutsideRange);
  EXPECT_EQ(sent, 0u);
  ASSERT_TRUE(multicast.sendPassEnd());
  const ParsedDatagram end = parse(receiveDatagram());
  EXPECT_EQ(end.kind, DatagramPassEnd);
  EXPECT_EQ(end.position, 3000u);
}

TEST_F(GroupSenderTest, PositionOutsideTheRangeIsRefusedWithoutReadingOrSending) {
  addClient();
  prepare(20000);
  setRange(4000, 1000);
  const uint64_t outside[] = {3999, 5000, 12000};
  for (uint64_t position : outside) {
    {
      const ImageFileSet::Access hold(server.files);
      ASSERT_EQ(server.files.moveTo(position), Result::Success);
    }
    uint32_t sent = 99;
    EXPECT_EQ(multicast.sendDataDatagram(&sent), Result::OutsideRange) << position;
    EXPECT_EQ(sent, 0u);
    const ImageFileSet::Access hold(server.files);
    EXPECT_EQ(server.files.tell(), position);
  }
  expectNothingSentSoFar();
}

TEST_F(GroupSenderTest, RangeRunningPastTheImageSendsNothingBeyondIt) {
  addClient();
  prepare(2000);
  setRange(0, 5000);
  uint32_t sent = 0;
  ASSERT_EQ(sendOne(&sent), Result::Complete);
  EXPECT_EQ(sent, 1464u);
  ASSERT_EQ(receiveDatagram().size(), DataHeaderSize + 1464);
  // 536 bytes are left in the image, the range wants more: the read fails and nothing of
  // the partial read goes out.
  EXPECT_EQ(sendOne(&sent), Result::FileMissing);
  EXPECT_TRUE(logged(u"Error 6 reading file\n"));
  expectNothingSentSoFar();
}

TEST_F(GroupSenderTest, AnnouncementCarriesTheRangeAndTheReadyCount) {
  const uint32_t first = addClient();
  addClient();
  const uint32_t third = addClient();
  setFlags(server.clients.clientSlots[first], Ready);
  setFlags(server.clients.clientSlots[third], Ready);
  prepare(100);
  multicast.rangeStart = 0x1122334455667788ull;
  multicast.rangeRemaining = 5000;
  multicast.lastAnnounceTime = 0;
  ASSERT_TRUE(multicast.sendAnnouncement());
  EXPECT_NE(multicast.lastAnnounceTime, 0);
  const Bytes datagram = receiveDatagram();
  ASSERT_EQ(datagram.size(), AnnouncementSize);
  EXPECT_EQ(readLe64(datagram.data()), AnnouncementMarker);
  const ParsedDatagram parsed = parse(datagram);
  ASSERT_EQ(parsed.kind, DatagramAnnouncement);
  EXPECT_EQ(parsed.position, 0x1122334455667788ull);
  EXPECT_EQ(parsed.dataLength, 5000u);
  EXPECT_EQ(parsed.readyClients, 2u);
}

struct AddressCase {
  const char* name;
  std::vector<const char*> locals;
  uint32_t addresses;
  bool pinned;
};

class SendThroughLocalAddresses : public GroupSenderTest,
                                  public ::testing::WithParamInterface<AddressCase> {};

TEST_P(SendThroughLocalAddresses, EveryDatagramGoesOutOnceThroughEachLocalAddress) {
  const AddressCase& c = GetParam();
  for (const char* local : c.locals) {
    addClient(local);
  }
  prepare(20000);
  EXPECT_EQ(multicast.localAddresses.count(), c.addresses);
  EXPECT_EQ(multicast.interfacePinned, c.pinned);
  setRange(0, 2000);
  uint32_t sent = 0;
  ASSERT_EQ(sendOne(&sent), Result::Complete);
  ASSERT_EQ(sendOne(&sent), Result::Complete);
  for (uint64_t position : {0u, 1464u}) {
    for (uint32_t copy = 0; copy < c.addresses; ++copy) {
      const ParsedDatagram parsed = parse(receiveDatagram());
      EXPECT_EQ(parsed.kind, DatagramData);
      EXPECT_EQ(parsed.position, position);
    }
  }
  // The pass end goes out through every address too; only the first copy is looked at.
  expectNothingSentSoFar();
}

INSTANTIATE_TEST_SUITE_P(
    GroupSender, SendThroughLocalAddresses,
    ::testing::Values(
        AddressCase{"OneAddressIsPinned", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 1, true},
        AddressCase{"TwoAddressesAreSelectedInTurn", {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, 2, false}),
    [](const ::testing::TestParamInfo<AddressCase>& param) { return std::string(param.param.name); });

struct FailureCase {
  const char* name;
  bool withClient;
  uint32_t packetSize;
  const char16_t* line;
};

class SendFailures : public GroupSenderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SendFailures, EndWithResult4AndTheirLogLine) {
  const FailureCase& c = GetParam();
  if (c.withClient) {
    addClient();
  }
  prepare(80000, c.packetSize);
  setRange(0, 80000);
  uint32_t sent = 0;
  EXPECT_EQ(multicast.sendDataDatagram(&sent), Result::SendFailed);
  EXPECT_EQ(sent, c.packetSize - DataHeaderSize);
  EXPECT_TRUE(logged(c.line));
  EXPECT_TRUE(receiveDatagram(0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    GroupSender, SendFailures,
    ::testing::Values(FailureCase{"DatagramLargerThanUdpCarries", true, 70000,
                                  u"Error 90 sending multi-cast data\n"},
                      FailureCase{"NoLocalAddressToSendThrough", false, DefaultPacketSize,
                                  u"No bytes sent to multcast address - assume socket down\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

struct ReadFailureCase {
  uint64_t failure;
  bool readAhead;
};

class ReadFailures : public GroupSenderTest, public ::testing::WithParamInterface<ReadFailureCase> {
 protected:
  void TearDown() override {
    failingOffset = UINT64_MAX;
    GroupSenderTest::TearDown();
  }
};

// The datagrams wholly before a failing point go out intact; the one that reaches it ends
// the pass with status 3 and its log line and sends nothing, with the window or without.
TEST_P(ReadFailures, StopAtTheDatagramThatReachesTheFailingPoint) {
  const ReadFailureCase c = GetParam();
  constexpr uint32_t Room = DefaultPacketSize - DataHeaderSize;
  addClient();
  prepare(20000, DefaultPacketSize, c.readAhead);
  server.files.readAt = readFailingAt;
  failingOffset = c.failure;
  setRange(0, 20000);
  uint64_t expected = 0;
  Result result = Result::Complete;
  for (uint32_t round = 0; round < 20; ++round) {
    uint32_t sent = 99;
    result = sendOne(&sent);
    if (result != Result::Complete) {
      EXPECT_EQ(sent, 0u);
      break;
    }
    const Bytes datagram = receiveDatagram();
    const ParsedDatagram parsed = parse(datagram);
    ASSERT_EQ(parsed.kind, DatagramData);
    ASSERT_EQ(parsed.position, expected);
    for (uint32_t k = 0; k < parsed.dataLength; ++k) {
      ASSERT_EQ(parsed.data[k], imageByte(expected + k));
    }
    expected += parsed.dataLength;
  }
  EXPECT_EQ(result, Result::ReadFailed);
  EXPECT_EQ(expected, c.failure / Room * Room);
  EXPECT_TRUE(logged(u"Error 3 reading file\n"));
  expectNothingSentSoFar();
}

INSTANTIATE_TEST_SUITE_P(AtPlacesInAndBetweenDatagrams, ReadFailures,
                         ::testing::Values(ReadFailureCase{0, true}, ReadFailureCase{1464, true},
                                           ReadFailureCase{5000, true}, ReadFailureCase{19999, true},
                                           ReadFailureCase{0, false}, ReadFailureCase{5000, false}));

TEST_F(GroupSenderTest, StopBeforeTheSendGivesResult1AndSendsNothing) {
  addClient();
  prepare(20000);
  setRange(0, 20000);
  multicast.multicastEvents.signal(StopBit);
  uint32_t sent = 0;
  EXPECT_EQ(multicast.sendDataDatagram(&sent), Result::StoppedOrAlone);
  expectNothingSentSoFar();
}

// A data request on the session thread moves the set's position and puts it back; the stream
// of datagrams must neither skip nor repeat nor carry the request's bytes.
TEST_F(GroupSenderTest, DataRequestsOnAnotherThreadDoNotDisturbTheStream) {
  const uint32_t index = addClient();
  server.clients.clientSlots[index].authenticated = true;
  prepare(60000);
  setRange(0, 60000);
  std::atomic<bool> streaming{true};
  // Ends the other thread also when an assertion leaves the test early.
  struct Joiner {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joiner() {
      flag = false;
      thread.join();
    }
  };
  std::thread requests([&] {
    uint8_t request[12];
    for (uint32_t i = 0; i < 2000 && streaming.load(); ++i) {
      buildDataRequest(request, (i * 7919) % 59000, 500);
      server.serveDataRequest(request, server.clients.clientSlots[index]);
      CriticalSectionHold hold(server.clients.clientSlots[index].outbox->criticalSection);
      server.clients.clientSlots[index].outbox->consumeFront(
          server.clients.clientSlots[index].outbox->length());
    }
  });
  Joiner joiner{streaming, requests};
  uint64_t expected = 0;
  while (multicast.rangeRemaining.load() != 0) {
    uint32_t sent = 0;
    ASSERT_EQ(sendOne(&sent), Result::Complete);
    const Bytes datagram = receiveDatagram();
    const ParsedDatagram parsed = parse(datagram);
    ASSERT_EQ(parsed.kind, DatagramData);
    ASSERT_EQ(parsed.position, expected);
    for (uint64_t k = 0; k < parsed.dataLength; ++k) {
      ASSERT_EQ(parsed.data[k], imageByte(expected + k));
    }
    expected += parsed.dataLength;
  }
  EXPECT_EQ(expected, 60000u);
}

// Unpaced datagrams gathered in batches: what the clients receive and when.
class BatchedSending : public GroupSenderTest {
 protected:
  static constexpr uint32_t Room = DefaultPacketSize - DataHeaderSize;

  void prepareBatched(uint64_t size) {
    addClient();
    prepare(size);
    setRange(0, size);
    multicast.activePacketDelayTicks = 0;
    ASSERT_TRUE(multicast.dataBatch.reserve(DefaultPacketSize));
  }

  // The data datagrams that arrived within the wait (at most `most`), checked against the
  // image; their positions.
  std::vector<uint64_t> arrivedPositions(int firstWaitMs, size_t most = SIZE_MAX) {
    std::vector<uint64_t> positions;
    for (Bytes datagram = receiveDatagram(firstWaitMs); !datagram.empty();
         datagram = positions.size() < most ? receiveDatagram(0) : Bytes{}) {
      ParsedDatagram parsed;
      if (!parseDatagram(datagram.data(), datagram.size(), &parsed) || parsed.kind != DatagramData) {
        ADD_FAILURE() << "not a data datagram";
        break;
      }
      for (uint64_t k = 0; k < parsed.dataLength; ++k) {
        if (parsed.data[k] != imageByte(parsed.position + k)) {
          ADD_FAILURE() << "wrong byte at " << parsed.position + k;
          return positions;
        }
      }
      positions.push_back(parsed.position);
    }
    return positions;
  }

  static std::vector<uint64_t> blocks(uint64_t from, uint64_t count) {
    std::vector<uint64_t> positions;
    for (uint64_t i = 0; i < count; ++i) {
      positions.push_back((from + i) * Room);
    }
    return positions;
  }

  void sendBlocks(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t sent = 0;
      ASSERT_EQ(sendOne(&sent), Result::Complete);
    }
  }
};

// A batch leaves when it is full, and at once when a short datagram (the range's end) closes
// it; before that nothing is on the wire.
TEST_F(BatchedSending, ABatchLeavesWhenFullOrClosedByTheRangesLastDatagram) {
  const uint32_t capacity = DatagramBatch::MaxBytes / DefaultPacketSize;
  prepareBatched((capacity + 3) * static_cast<uint64_t>(Room) + 100);
  sendBlocks(capacity - 1);
  EXPECT_TRUE(arrivedPositions(20).empty());
  sendBlocks(1);
  EXPECT_EQ(arrivedPositions(WaitBoundMs), blocks(0, capacity));
  sendBlocks(3);
  EXPECT_TRUE(arrivedPositions(20).empty());
  uint32_t sent = 0;
  ASSERT_EQ(sendOne(&sent), Result::Complete);
  EXPECT_EQ(sent, 100u);
  EXPECT_EQ(arrivedPositions(WaitBoundMs), blocks(capacity, 4));
  EXPECT_EQ(multicast.rangeRemaining.load(), 0u);
}

// Before the stream holds for a busy client, and before the end of a pass, what was gathered
// goes out: a held client has what was read for it, and the pass end follows its data.
TEST_F(BatchedSending, CheckpointsSendWhatWasGatheredBeforeHoldingOrEndingThePass) {
  prepareBatched(100 * static_cast<uint64_t>(Room));
  sendBlocks(5);
  server.clients.busyCount.fetch_add(1);
  std::atomic<uint32_t> held{UINT32_MAX};
  std::thread checkpoint([&] { held = codeOf(multicast.checkpoint(false)); });
  EXPECT_EQ(arrivedPositions(WaitBoundMs), blocks(0, 5));
  EXPECT_EQ(held.load(), UINT32_MAX) << "the checkpoint did not hold";
  server.clients.busyCount.fetch_sub(1);
  checkpoint.join();
  EXPECT_EQ(held.load(), codeOf(Result::Complete));

  sendBlocks(3);
  EXPECT_EQ(multicast.checkpoint(true), Result::Complete);
  EXPECT_EQ(arrivedPositions(WaitBoundMs, 3), blocks(5, 3));
  const Bytes passEnd = receiveDatagram(0);
  ASSERT_EQ(passEnd.size(), PassEndSize);
  EXPECT_EQ(readLe64(passEnd.data() + 8), 8u * Room);
}

// A batch that the system takes no byte of ends the multicast as a single datagram would,
// with the same line, at the send that found out.
TEST_F(BatchedSending, ABatchThatCannotLeaveEndsTheMulticastWithItsLogLine) {
  prepare(3 * static_cast<uint64_t>(Room));
  setRange(0, 3 * static_cast<uint64_t>(Room));
  multicast.activePacketDelayTicks = 0;
  ASSERT_TRUE(multicast.dataBatch.reserve(DefaultPacketSize));
  sendBlocks(2);
  uint32_t sent = 0;
  EXPECT_EQ(sendOne(&sent), Result::Complete);
  EXPECT_EQ(multicast.flushDataBatch(), Result::SendFailed);
  EXPECT_TRUE(logged(u"No bytes sent to multcast address - assume socket down\n"));
  EXPECT_EQ(multicast.dataBatch.count(), 0u);
}

// With a packet delay each datagram is paced and sent alone, batch or not.
TEST_F(BatchedSending, APacedDatagramIsSentAtOnce) {
  prepareBatched(10 * static_cast<uint64_t>(Room));
  multicast.activePacketDelayTicks = 1;
  sendBlocks(1);
  EXPECT_EQ(arrivedPositions(WaitBoundMs), blocks(0, 1));
  EXPECT_EQ(multicast.dataBatch.count(), 0u);
}

}  // namespace
}  // namespace brantis
