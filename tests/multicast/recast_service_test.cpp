// The recast service as the multicast thread runs it between datagrams. The test's thread
// plays the session thread: clients' recast requests go into their inboxes and the
// dispatcher handles them; what the service multicasts arrives at a plain UDP socket on
// 127.0.0.1, and what it tells the clients is read from their outboxes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/result.h"
#include "server/client_events.h"
#include "server/log.h"
#include "session/session_core.h"

namespace brantis {
namespace {

using namespace test_support;

constexpr int WaitBoundMs = 10000;
constexpr uint64_t ImageSize = 20000;

const Bytes RecastFinished{2, MsgRecastFinished};

class RecastServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(nullptr, nullptr);
    folder = makeTempFolder("brantis-recast");
    ASSERT_FALSE(folder.empty());
    imagePath = folder + "/disk.img";
    ASSERT_TRUE(writeImageFile(imagePath, ImageSize));

    uint16_t port = 0;
    receiver = openLoopbackReceiver(&port);
    ASSERT_GE(receiver, 0);
    server.multicastPort = port;
    server.multicastAddressText = newText("127.0.0.1");

    listener = listenOn("127.0.0.1");
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(addListenerSlot(server));
    first = addReadyClient();
    second = addReadyClient();
    bystander = addReadyClient();

    ASSERT_EQ(nameImage(server, imagePath), Result::Success);
    {
      const ImageFileSet::Access hold(server.files);
      server.files.scan();
    }
    ASSERT_TRUE(openGroupSending(server, DefaultPacketSize));
    // The pass in progress: the whole image, the main stream at 4392.
    multicast.rangeStart = 0;
    multicast.rangeEnd = ImageSize;
    multicast.sendPosition = 4392;
    multicast.rangeRemaining = ImageSize - 4392;
    const ImageFileSet::Access hold(server.files);
    ASSERT_EQ(server.files.moveTo(4392), Result::Success);
  }

  void TearDown() override {
    closeGroupSending(server);
    for (int socket : sockets) {
      close(socket);
    }
    close(listener);
    close(receiver);
    std::remove(imagePath.c_str());
    std::remove(folder.c_str());
  }

  uint32_t addReadyClient() {
    const LoopbackPair pair = connectTo(listener);
    EXPECT_GE(pair.connecting, 0);
    EXPECT_GE(pair.accepted, 0);
    sockets.push_back(pair.connecting);
    sockets.push_back(pair.accepted);
    uint32_t index = 0;
    EXPECT_EQ(addToTable(server, pair, &index), 0u);
    ExclusiveHold hold(server.clients);
    setFlags(server.clients.clientSlots[index], Ready);
    return index;
  }

  ClientSlot& slot(uint32_t index) { return server.clients.clientSlots[index]; }

  // Hands the message to the session logic, as the session thread does.
  void request(uint32_t index, const Bytes& message) { ASSERT_EQ(deliver(server, slot(index), message), 1); }

  // The latest request lies more than the gathering delay back.
  void letGatheringDelayPass() {
    multicast.lastRecastRequestTime = static_cast<int64_t>(readCounter()) - 2 * server.counterFrequency;
  }

  Bytes takeReplies(uint32_t index) { return takeOutbox(slot(index)); }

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
    const ImageFileSet::Access hold(server.files);
    return server.files.tell();
  }

  QuietServer server;
  // The multicast thread's own state and steps, which these tests drive.
  MulticasterPeer multicast{server.multicast};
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

  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 8784}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(takeReplies(second), RecastFinished);
  EXPECT_TRUE(takeReplies(bystander).empty());
  EXPECT_FALSE(hasFlags(slot(first), RecastPending));

  // The main stream continues where it was, not after the last recast.
  EXPECT_EQ(setPosition(), 4392u);
  uint32_t sent = 0;
  ASSERT_EQ(multicast.sendDataDatagram(&sent), Result::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{4392}));

  // Served once: a later call has nothing to send and no one to tell.
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_TRUE(takeReplies(first).empty());
}

// Unpaced, the stream's datagrams and the recasts are gathered into batches: the recasts, and
// the stream's datagrams gathered before them, are on the wire before anyone hears that its
// recast is complete, or a client would take them for lost.
TEST_F(RecastServiceTest, BatchedRecastsAreOnTheWireBeforeTheNoticeIsQueued) {
  multicast.activePacketDelayTicks = 0;
  ASSERT_TRUE(multicast.dataBatch.reserve(DefaultPacketSize));
  uint32_t sent = 0;
  ASSERT_EQ(multicast.sendDataDatagram(&sent), Result::Complete);
  multicast.sendPosition += sent;
  EXPECT_TRUE(receivedPositions(20).empty());

  request(first, recastRequest(1464));
  request(first, recastRequest(EndOfSeries));
  letGatheringDelayPass();
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(receivedPositions(), (std::vector<uint64_t>{4392, 1464}));
  EXPECT_EQ(multicast.dataBatch.count(), 0u);
  EXPECT_EQ(setPosition(), 4392u + 1464u);
}

TEST_F(RecastServiceTest, NothingIsResentWhileAClientStillNamesPositionsWithinTheDelay) {
  // A delay far longer than the test: only the end of the series can release the list.
  server.counterFrequency = 3600 * static_cast<int64_t>(CounterFrequency);
  request(first, recastRequest(2928));
  request(second, recastRequest(1464));
  request(second, recastRequest(EndOfSeries));
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  }
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_TRUE(takeReplies(first).empty());
  EXPECT_TRUE(takeReplies(second).empty());

  request(first, recastRequest(EndOfSeries));
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 2928}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(takeReplies(second), RecastFinished);
}

TEST_F(RecastServiceTest, ClientServedWhileStillNamingIsToldOnceItsSeriesEnds) {
  request(first, recastRequest(1464));
  request(first, recastRequest(2928));
  letGatheringDelayPass();
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464, 2928}));
  // Still naming positions: not told yet, though its list has been served.
  EXPECT_TRUE(takeReplies(first).empty());
  EXPECT_TRUE(hasFlags(slot(first), RecastRequested | RecastPending));

  request(first, recastRequest(EndOfSeries));
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_TRUE(receivedPositions(20).empty());
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_FALSE(hasFlags(slot(first), RecastPending));
  EXPECT_TRUE(takeReplies(second).empty());
  EXPECT_TRUE(takeReplies(bystander).empty());
}

// A client told that its recast is complete may answer at once with its next series. The
// notice is held in the outbox's lock here, and the answer comes while it waits: the marks that
// answer sets must outlive the notice, or the client is never told of its next recast.
TEST_F(RecastServiceTest, ASeriesBegunAsTheNoticeLeavesKeepsItsMarks) {
  request(first, recastRequest(1464));
  request(first, recastRequest(EndOfSeries));
  letGatheringDelayPass();
  Result served = Result::OutOfMemory;
  std::thread service;
  {
    CriticalSectionHold hold(slot(first).outbox->criticalSection);
    service = std::thread([&] { served = multicast.serveRecasts(); });
    EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464}));
    // The notice is on its way once the client no longer counts as waiting for it.
    for (int look = 0; look < WaitBoundMs && hasFlags(slot(first), RecastPending); ++look) {
      sleepMilliseconds(1);
    }
    EXPECT_FALSE(hasFlags(slot(first), RecastPending));
    request(first, recastRequest(2928));
  }
  service.join();
  EXPECT_EQ(served, Result::Complete);
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_TRUE(hasFlags(slot(first), RecastRequested | RecastPending));
}

// Positions listed for a pass that has since moved on cannot be sent in this one: they are
// passed over, and the multicast goes on for everyone.
TEST_F(RecastServiceTest, PositionsOutsideThePassBeingServedArePassedOver) {
  request(first, recastRequest(1464));
  request(first, recastRequest(12000));
  request(second, recastRequest(19000));
  request(first, recastRequest(EndOfSeries));
  request(second, recastRequest(EndOfSeries));
  multicast.rangeEnd = 10000;
  multicast.rangeRemaining = 10000 - 4392;
  EXPECT_EQ(multicast.serveRecasts(), Result::Complete);
  EXPECT_EQ(receivedPositions(WaitBoundMs), (std::vector<uint64_t>{1464}));
  EXPECT_EQ(takeReplies(first), RecastFinished);
  EXPECT_EQ(takeReplies(second), RecastFinished);
  EXPECT_EQ(setPosition(), 4392u);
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
    ASSERT_EQ(multicast.serveRecasts(), Result::Complete);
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
