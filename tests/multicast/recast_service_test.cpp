// The recast service as the multicast thread runs it between datagrams. The test's thread
// plays the session thread: clients' recast requests go into their inboxes and the
// dispatcher handles them; what the service multicasts arrives at a plain UDP socket on
// 127.0.0.1, and what it tells the clients is read from their outboxes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "multicast/datagrams.h"
#include "multicast/multicast_result.h"
#include "platform/clock.h"
#include "server/client_events.h"
#include "server/control_messages.h"
#include "server/log.h"
#include "server/multicast_server.h"
#include "support/memory.h"

namespace brantis {
namespace {

constexpr int WaitBoundMs = 10000;
constexpr uint64_t ImageSize = 20000;

using Bytes = std::vector<uint8_t>;

class TestServer : public MulticastServer {
 public:
  ~TestServer() override {
    stopMulticast();
    stopSession();
  }
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

uint8_t imageByte(uint64_t position) { return static_cast<uint8_t>((position * 131) ^ (position >> 8)); }

Bytes recastRequest(uint64_t position) {
  uint8_t message[10];
  return {message, message + buildRecastRequest(message, position)};
}

const Bytes RecastFinished{2, MsgRecastFinished};

class RecastServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(nullptr, nullptr);
    char pattern[] = "/tmp/brantis-recast-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    imagePath = folder + "/disk.img";
    FILE* file = std::fopen(imagePath.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (uint64_t i = 0; i < ImageSize; ++i) {
      std::fputc(imageByte(i), file);
    }
    std::fclose(file);

    receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    server.multicastPort = ntohs(address.sin_port);
    auto* group = static_cast<char*>(allocate(10));
    std::memcpy(group, "127.0.0.1", 10);
    server.multicastAddressText = group;

    listener = socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = 0;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    {
      ExclusiveHold hold(server.clients);
      ASSERT_NE(server.clients.slots.appendZeroed(), nullptr);
      PollEntry* entry = server.clients.sockets.appendZeroed();
      ASSERT_NE(entry, nullptr);
      entry->socket = InvalidPollHandle;
    }
    first = addReadyClient();
    second = addReadyClient();
    bystander = addReadyClient();

    const std::u16string name(imagePath.begin(), imagePath.end());
    {
      CriticalSectionHold hold(server.files.criticalSection);
      ASSERT_EQ(server.files.setFileName(name.c_str()), ImageStatus::Success);
      server.files.scan();
    }
    ASSERT_TRUE(server.openGroupSocket());
    server.activePacketSize = DefaultPacketSize;
    server.packetBuffer = static_cast<uint8_t*>(allocate(DefaultPacketSize));
    ASSERT_NE(server.packetBuffer, nullptr);
    // The pass in progress: the whole image, the main stream at 4392.
    server.rangeStart = 0;
    server.rangeEnd = ImageSize;
    server.sendPosition = 4392;
    server.rangeRemaining = ImageSize - 4392;
    CriticalSectionHold hold(server.files.criticalSection);
    ASSERT_EQ(server.files.moveTo(4392), ImageStatus::Success);
  }

  void TearDown() override {
    closeSocket(server.multicastSocket);
    server.multicastSocket = InvalidSocket;
    release(server.packetBuffer);
    server.packetBuffer = nullptr;
    {
      ExclusiveHold hold(server.clients);
      server.clients.freeArrays();
    }
    for (int socket : sockets) {
      close(socket);
    }
    close(listener);
    close(receiver);
    std::remove(imagePath.c_str());
    std::remove(folder.c_str());
    clientEventQueue().clear();
  }

  uint32_t addReadyClient() {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int connecting = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    EXPECT_GE(accepted, 0);
    sockets.push_back(connecting);
    sockets.push_back(accepted);
    ExclusiveHold hold(server.clients);
    const uint32_t index = server.clients.slots.count();
    EXPECT_EQ(server.clients.addClient(accepted, peer, peerLength), 0u);
    setFlags(server.clients.slots[index], Ready);
    return index;
  }

  ClientSlot& slot(uint32_t index) { return server.clients.slots[index]; }

  // Hands the message to the session logic, as the session thread does.
  void request(uint32_t index, const Bytes& message) {
    ASSERT_EQ(slot(index).inbox->append(message.data(), static_cast<uint32_t>(message.size())), 1);
    server.dispatchMessages();
  }

  // The latest request lies more than the gathering delay back.
  void letGatheringDelayPass() {
    server.lastRecastRequestTime = static_cast<int64_t>(readCounter()) - 2 * server.counterFrequency;
  }

  Bytes takeReplies(uint32_t index) {
    LockedBuffer& outbox = *slot(index).outbox;
    CriticalSectionHold hold(outbox.criticalSection);
    Bytes replies(outbox.storage(), outbox.storage() + outbox.length());
    outbox.consumeFront(outbox.length());
    return replies;
  }

  // Positions of the data datagrams that arrived so far, each checked against the image.
  std::vector<uint64_t> receivedPositions(int timeoutMs = 0) {
    std::vector<uint64_t> positions;
    Bytes datagram(2048);
    pollfd entry{receiver, POLLIN, 0};
    while (poll(&entry, 1, timeoutMs) > 0) {
      const ssize_t got = recv(receiver, datagram.data(), datagram.size(), 0);
      ParsedDatagram parsed;
      if (got <= 0 || !parseDatagram(datagram.data(), static_cast<uint64_t>(got), &parsed) ||
          parsed.kind != DatagramData) {
        ADD_FAILURE() << "not a data datagram";
        break;
      }
      for (uint64_t k = 0; k < parsed.dataLength; ++k) {
        if (parsed.data[k] != imageByte(parsed.position + k)) {
          ADD_FAILURE() << "wrong byte at " << parsed.position + k;
          break;
        }
      }
      positions.push_back(parsed.position);
      timeoutMs = 0;
    }
    return positions;
  }

  uint64_t setPosition() {
    CriticalSectionHold hold(server.files.criticalSection);
    return server.files.tell();
  }

  TestServer server;
  std::string folder;
  std::string imagePath;
  int receiver = -1;
  int listener = -1;
  std::vector<int> sockets;
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t bystander = 0;
};

TEST_F(RecastServiceTest, EachListedPositionIsSentOnceInAscendingOrderThenTheStreamGoesOn) {
  request(first, recastRequest(8784));
  request(second, recastRequest(1464));
  request(first, recastRequest(8784));
  request(first, recastRequest(EndOfSeries));
  request(second, recastRequest(EndOfSeries));
  EXPECT_EQ(loadCounter(slot(first).lostCount), 2u);

  EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 8784}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(takeReplies(second), RecastFinished);
  EXPECT_TRUE(takeReplies(bystander).empty());
  EXPECT_FALSE(hasFlags(slot(first), RecastPending));

  // The main stream continues where it was, not after the last recast.
  EXPECT_EQ(setPosition(), 4392u);
  uint32_t sent = 0;
  ASSERT_EQ(server.sendDataDatagram(&sent), MulticastResult::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{4392}));

  // Served once: a later call has nothing to send and no one to tell.
  EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_TRUE(takeReplies(first).empty());
}

TEST_F(RecastServiceTest, NothingIsResentWhileAClientStillNamesPositionsWithinTheDelay) {
  // A delay far longer than the test: only the end of the series can release the list.
  server.counterFrequency = 3600 * static_cast<int64_t>(CounterFrequency);
  request(first, recastRequest(2928));
  request(second, recastRequest(1464));
  request(second, recastRequest(EndOfSeries));
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  }
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_TRUE(takeReplies(first).empty());
  EXPECT_TRUE(takeReplies(second).empty());

  request(first, recastRequest(EndOfSeries));
  EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 2928}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(takeReplies(second), RecastFinished);
}

TEST_F(RecastServiceTest, ClientServedWhileStillNamingIsToldOnceItsSeriesEnds) {
  request(first, recastRequest(1464));
  request(first, recastRequest(2928));
  letGatheringDelayPass();
  EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 2928}));
  // Still naming positions: not told yet, though its list has been served.
  EXPECT_TRUE(takeReplies(first).empty());
  EXPECT_TRUE(hasFlags(slot(first), RecastRequested | RecastPending));

  request(first, recastRequest(EndOfSeries));
  EXPECT_EQ(server.serveRecasts(), MulticastResult::Complete);
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_FALSE(hasFlags(slot(first), RecastPending));
  EXPECT_TRUE(takeReplies(second).empty());
  EXPECT_TRUE(takeReplies(bystander).empty());
}

TEST_F(RecastServiceTest, PositionOutsideTheRangeEndsWith63AndWaitingClientsAreStillTold) {
  server.rangeEnd = 10000;
  server.rangeRemaining = 10000 - 4392;
  request(first, recastRequest(1464));
  request(first, recastRequest(12000));
  request(first, recastRequest(EndOfSeries));
  EXPECT_EQ(server.serveRecasts(), MulticastResult::OutsideRange);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
}

// The session thread inserts while the multicast thread serves: every named position goes
// out, and each client hears once, after its series ended.
TEST_F(RecastServiceTest, RequestsArrivingWhileServingAreAllServed) {
  server.counterFrequency = 1;
  constexpr uint64_t Positions = 12;
  std::thread session([&] {
    for (uint64_t i = 0; i < Positions; ++i) {
      request(first, recastRequest(i * 1464));
      request(second, recastRequest((Positions - 1 - i) * 1464));
    }
    request(first, recastRequest(EndOfSeries));
    request(second, recastRequest(EndOfSeries));
  });
  std::vector<uint64_t> seen;
  Bytes firstReplies;
  Bytes secondReplies;
  for (int call = 0; call < WaitBoundMs && (firstReplies.empty() || secondReplies.empty()); ++call) {
    ASSERT_EQ(server.serveRecasts(), MulticastResult::Complete);
    const std::vector<uint64_t> arrived = receivedPositions();
    seen.insert(seen.end(), arrived.begin(), arrived.end());
    const Bytes a = takeReplies(first);
    const Bytes b = takeReplies(second);
    firstReplies.insert(firstReplies.end(), a.begin(), a.end());
    secondReplies.insert(secondReplies.end(), b.begin(), b.end());
    sleepMilliseconds(1);
  }
  session.join();
  const std::vector<uint64_t> late = receivedPositions(20);
  seen.insert(seen.end(), late.begin(), late.end());
  for (uint64_t i = 0; i < Positions; ++i) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), i * 1464), seen.end()) << i * 1464;
  }
  EXPECT_EQ(firstReplies, RecastFinished);
  EXPECT_EQ(secondReplies, RecastFinished);
  EXPECT_EQ(setPosition(), 4392u);
}

}  // namespace
}  // namespace brantis
