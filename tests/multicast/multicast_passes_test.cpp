// The multicast thread's passes from the first instructions request to Multicast finished.
// The multicast runs on its own thread as in a session; a driver thread plays the session
// thread and the clients: it reads the server's messages from the clients' outboxes,
// receives the group's datagrams on a plain UDP socket at 127.0.0.1, and answers through the
// clients' inboxes and the dispatcher, as each test's script says.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "multicast/pace_control.h"
#include "platform/clock.h"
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

using Clock = std::chrono::steady_clock;

// Safety net for every wait: long enough never to matter on a loaded machine.
constexpr auto DriveBound = std::chrono::seconds(30);
constexpr uint32_t WaitBoundMs = 20000;
constexpr uint32_t Block = DefaultPacketSize - DataHeaderSize;  // 1464
constexpr uint32_t ClientCount = 2;

bool waitFor(const std::function<bool()>& condition) { return test_support::waitFor(condition, WaitBoundMs); }

class PassesServer : public SessionCore {
 public:
  ~PassesServer() override {
    stopMulticast();
    stopSession();
  }
  void onStateChange(int32_t code) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(code);
    }
    if (code == MulticastStopped) {
      ended = true;
    }
  }
  void onMulticastDone() override {}

  std::mutex mutex;
  std::vector<int32_t> codes;
  std::atomic<bool> ended{false};
};

struct Datagram {
  DatagramKind kind;
  uint64_t position;
  uint64_t length;
  uint32_t readyClients;
};

// What one client heard from the server over its connection, in order.
struct Heard {
  std::vector<uint32_t> asked;     // instructions request sequence numbers
  std::vector<uint32_t> finished;  // Multicast finished results
  std::vector<uint8_t> types;      // every message type
};

class MulticastPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.install();
    folder = makeTempFolder("brantis-passes");
    ASSERT_FALSE(folder.empty());
    imagePath = folder + "/disk.img";

    uint16_t port = 0;
    receiver = openLoopbackReceiver(&port);
    ASSERT_GE(receiver, 0);
    const int bufferBytes = 4 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    server.multicastPort = port;
    server.multicastAddressText = newText("127.0.0.1");

    listener = listenOn("127.0.0.1");
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(addListenerSlot(server));
    for (uint32_t c = 0; c < ClientCount; ++c) {
      addReadyClient();
    }
    heard.resize(ClientCount);
    acknowledged.resize(ClientCount);

    onAnnouncement = [this](const Datagram& d) { acknowledgeOnce(d); };
    onPassEnd = [this](const Datagram& d) { acknowledgeOnce(d); };
  }

  void TearDown() override {
    MulticasterPeer(server.multicast).paused = false;
    server.stopMulticast();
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
    LogRecorder::uninstall();
  }

  void addReadyClient() {
    const LoopbackPair pair = connectTo(listener);
    ASSERT_GE(pair.connecting, 0);
    sockets.push_back(pair.connecting);
    ASSERT_GE(pair.accepted, 0);
    sockets.push_back(pair.accepted);
    uint32_t index = 0;
    ASSERT_EQ(addToTable(server, pair, &index), 0u);
    ExclusiveHold hold(server.clients);
    setFlags(server.clients.clientSlots[index], Ready);
  }

  void writeImage(uint64_t size) {
    ASSERT_TRUE(writeImageFile(imagePath, size));
    nameImage(imagePath);
  }

  void nameImage(const std::string& path) {
    ASSERT_EQ(test_support::nameImage(server, path), Result::Success);
  }

  ClientSlot& slot(uint32_t client) { return server.clients.clientSlots[client + 1]; }

  // The client's message, handled as the session thread handles it.
  void send(uint32_t client, const Bytes& message) { ASSERT_EQ(deliver(server, slot(client), message), 1); }
  void answer(uint32_t client, uint32_t sequence, uint64_t start, uint64_t length) {
    Bytes message(22);
    message[0] = 22;
    message[1] = MsgInstructions;
    writeLe32(message.data() + 2, sequence);
    writeLe64(message.data() + 6, start);
    writeLe64(message.data() + 14, length);
    send(client, message);
  }
  void answerDone(uint32_t client, uint32_t sequence) { answer(client, sequence, EndOfSeries, 0); }
  void answerWait(uint32_t client, uint32_t sequence) { answer(client, sequence, 0, 0); }
  void acknowledge(uint32_t client) { send(client, {2, MsgAcknowledge}); }
  void recast(uint32_t client, uint64_t position) { send(client, recastRequest(position)); }

  // The first client answers with the given ranges in turn, then that nothing more is needed.
  std::function<void(uint32_t, uint32_t)> rangesThenDone(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    return [this, ranges, next = size_t{0}](uint32_t client, uint32_t sequence) mutable {
      if (client != 0) {
        return;
      }
      if (next < ranges.size()) {
        answer(client, sequence, ranges[next].first, ranges[next].second);
        ++next;
      } else {
        answerDone(client, sequence);
      }
    };
  }

  // Each client acknowledges an announcement or a pass end once, not its repeats.
  void acknowledgeOnce(const Datagram& d) {
    const Bytes key{static_cast<uint8_t>(d.kind), static_cast<uint8_t>(d.position),
                    static_cast<uint8_t>(d.position >> 8), static_cast<uint8_t>(d.position >> 16),
                    static_cast<uint8_t>(d.length)};
    for (uint32_t c = 0; c < ClientCount; ++c) {
      if (acknowledged[c] != key) {
        acknowledged[c] = key;
        acknowledge(c);
      }
    }
  }

  // The driver: the session thread and the clients, until one turn after the multicast
  // reported its end.
  void drive() {
    const Clock::time_point deadline = Clock::now() + DriveBound;
    bool lastTurn = false;
    Bytes buffer(2048);
    while (Clock::now() < deadline) {
      const bool ended = server.ended.load();
      pollfd entry{receiver, POLLIN, 0};
      while (poll(&entry, 1, spin ? 0 : 1) > 0) {
        const ssize_t got = recv(receiver, buffer.data(), buffer.size(), 0);
        ParsedDatagram parsed;
        if (got <= 0 || !parseDatagram(buffer.data(), static_cast<uint64_t>(got), &parsed)) {
          ++malformed;
          continue;
        }
        takeDatagram(parsed);
      }
      for (uint32_t c = 0; c < ClientCount; ++c) {
        takeMessages(c);
      }
      if (onIdle) {
        onIdle();
      }
      if (lastTurn) {
        return;
      }
      lastTurn = ended;
    }
    ADD_FAILURE() << "the multicast did not end within the bound";
  }

  void takeDatagram(const ParsedDatagram& parsed) {
    const Datagram d{parsed.kind, parsed.position, parsed.dataLength, parsed.readyClients};
    datagrams.push_back(d);
    if (d.kind == DatagramData) {
      for (uint64_t k = 0; k < d.length; ++k) {
        if (parsed.data[k] != imageByte(d.position + k)) {
          ++wrongBytes;
        }
      }
      if (onData) {
        onData(d);
      }
    } else if (d.kind == DatagramAnnouncement && onAnnouncement) {
      onAnnouncement(d);
    } else if (d.kind == DatagramPassEnd && onPassEnd) {
      onPassEnd(d);
    }
  }

  void takeMessages(uint32_t client) {
    const Bytes bytes = takeOutbox(slot(client));
    for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2; at += bytes[at]) {
      const uint8_t type = bytes[at + 1];
      heard[client].types.push_back(type);
      if (type == MsgInstructionsRequest) {
        // Pending before the request could be seen, or a quick answer would be lost.
        if (!hasFlags(slot(client), InstructionsPending)) {
          ++requestsWithoutPending;
        }
        const uint32_t sequence = readLe32(bytes.data() + at + 2);
        heard[client].asked.push_back(sequence);
        if (onInstructions) {
          onInstructions(client, sequence);
        }
      } else if (type == MsgMulticastFinished) {
        heard[client].finished.push_back(readLe32(bytes.data() + at + 2));
      } else if (type == MsgRecastFinished && onRecastFinished) {
        onRecastFinished(client);
      }
    }
  }

  // Runs the multicast with the driver until it has ended.
  void runToEnd() {
    std::thread driver([this] { drive(); });
    EXPECT_TRUE(server.startMulticast());
    driver.join();
  }

  std::vector<Datagram> dataDatagrams() const {
    std::vector<Datagram> data;
    for (const Datagram& d : datagrams) {
      if (d.kind == DatagramData) {
        data.push_back(d);
      }
    }
    return data;
  }

  std::vector<int32_t> codes() {
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.codes;
  }

  bool allReady() {
    for (uint32_t c = 0; c < ClientCount; ++c) {
      if (!hasFlags(slot(c), Ready)) {
        return false;
      }
    }
    return true;
  }
  bool noneReady() {
    for (uint32_t c = 0; c < ClientCount; ++c) {
      if (hasFlags(slot(c), Ready)) {
        return false;
      }
    }
    return true;
  }

  // The ready clients heard the result once each, and the server kept it.
  void expectResult(Result result) {
    for (uint32_t c = 0; c < ClientCount; ++c) {
      EXPECT_EQ(heard[c].finished, std::vector<uint32_t>{codeOf(result)}) << "client " << c;
    }
    EXPECT_EQ(server.lastMulticastResult(), result);
    EXPECT_EQ(codes(), (std::vector<int32_t>{MulticastStarted, MulticastStopped}));
    EXPECT_TRUE(noneReady());
  }

  bool logged(const std::u16string& line) { return log.logged(line); }

  PassesServer server;
  LogRecorder log;
  std::string folder;
  std::string imagePath;
  int receiver = -1;
  int listener = -1;
  std::vector<int> sockets;

  // The script; every hook runs on the driver thread.
  std::function<void(uint32_t client, uint32_t sequence)> onInstructions;
  std::function<void(const Datagram&)> onAnnouncement;
  std::function<void(const Datagram&)> onData;
  std::function<void(const Datagram&)> onPassEnd;
  std::function<void(uint32_t client)> onRecastFinished;
  std::function<void()> onIdle;
  bool spin = false;

  // What the driver saw; read by the test once the driver has ended.
  std::vector<Datagram> datagrams;
  std::vector<Heard> heard;
  std::vector<Bytes> acknowledged;
  uint32_t malformed = 0;
  uint32_t wrongBytes = 0;
  uint32_t requestsWithoutPending = 0;
};

TEST_F(MulticastPassesTest, RangeIsAnnouncedSentAndClosedThenDoneEndsWithResult0) {
  writeImage(3000);
  onInstructions = rangesThenDone({{0, 3000}});
  runToEnd();

  ASSERT_EQ(datagrams.size(), 5u);
  EXPECT_EQ(datagrams[0].kind, DatagramAnnouncement);
  EXPECT_EQ(datagrams[0].position, 0u);
  EXPECT_EQ(datagrams[0].length, 3000u);
  EXPECT_EQ(datagrams[0].readyClients, ClientCount);
  const uint64_t positions[] = {0, 1464, 2928};
  const uint64_t lengths[] = {1464, 1464, 72};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(datagrams[1 + i].kind, DatagramData);
    EXPECT_EQ(datagrams[1 + i].position, positions[i]);
    EXPECT_EQ(datagrams[1 + i].length, lengths[i]);
  }
  EXPECT_EQ(datagrams[4].kind, DatagramPassEnd);
  EXPECT_EQ(datagrams[4].position, 3000u);
  EXPECT_EQ(wrongBytes, 0u);

  ASSERT_EQ(heard[0].asked.size(), 2u);
  EXPECT_EQ(heard[0].asked[1], heard[0].asked[0] + 1);
  EXPECT_TRUE(heard[1].asked.empty());
  EXPECT_EQ(requestsWithoutPending, 0u);
  expectResult(Result::Complete);
}

// What the front-ends are shown of each announced pass: its number in this multicast, its
// range, and whether it resends what an earlier pass already covered (the end of the first
// pass, where its recasts go out, is still the first pass's).
TEST_F(MulticastPassesTest, TheProgressSnapshotTellsEachPassAndWhetherItIsARepair) {
  writeImage(3000);
  onInstructions = rangesThenDone({{0, 3000}, {1464, 1536}});
  std::vector<PassProgress> shown;
  std::vector<PassProgress> atPassEnds;
  onAnnouncement = [&](const Datagram& d) {
    if (shown.size() < 4) {
      shown.push_back(server.progressSnapshot(ProgressScan::None).pass);
    }
    acknowledgeOnce(d);
  };
  onPassEnd = [&](const Datagram& d) {
    if (atPassEnds.size() < 4) {
      atPassEnds.push_back(server.progressSnapshot(ProgressScan::None).pass);
    }
    acknowledgeOnce(d);
  };
  runToEnd();
  ASSERT_FALSE(atPassEnds.empty());
  EXPECT_EQ(atPassEnds.front().number, 1u);
  EXPECT_FALSE(atPassEnds.front().repair) << "the first pass's end repairs nothing yet";
  ASSERT_GE(shown.size(), 2u);
  const PassProgress first = shown.front();
  const PassProgress repair = shown.back();
  EXPECT_EQ(first.number, 1u);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.end, 3000u);
  EXPECT_FALSE(first.repair) << "the first pass covers new ground";
  EXPECT_EQ(repair.number, 2u);
  EXPECT_EQ(repair.start, 1464u);
  EXPECT_EQ(repair.end, 3000u);
  EXPECT_TRUE(repair.repair) << "the second pass starts below the first one's end";
  EXPECT_EQ(repair.recastsListed + repair.recastWaiters, 0u) << "nobody asked for a recast";
  expectResult(Result::Complete);
}

TEST_F(MulticastPassesTest, NothingNeededAtTheFirstRequestSendsNoDatagram) {
  writeImage(3000);
  onInstructions = [this](uint32_t client, uint32_t sequence) { answerDone(client, sequence); };
  runToEnd();
  EXPECT_TRUE(datagrams.empty());
  EXPECT_EQ(heard[0].asked.size(), 1u);
  expectResult(Result::Complete);
}

TEST_F(MulticastPassesTest, AWriteToTheImageWhileItIsSentEndsTheMulticastWithResult64AndNamesTheFile) {
  writeImage(3000);
  onInstructions = rangesThenDone({{0, 3000}});
  // Another program rewrites the start of the image as its first bytes go out: the datagrams
  // come from bytes read before, so only the final verdict can tell.
  bool written = false;
  onData = [&](const Datagram&) {
    if (!written) {
      std::fstream image(imagePath, std::ios::binary | std::ios::in | std::ios::out);
      image.write("changed", 7);
      written = image.good();
    }
  };
  runToEnd();
  ASSERT_TRUE(written);
  expectResult(Result::ImageChanged);
  const std::u16string name(imagePath.begin(), imagePath.end());
  EXPECT_TRUE(logged(u"Image file " + name +
                     u" changed during the multicast (it was written to): the multicast "
                     u"ends with result 64\n"));
}

TEST_F(MulticastPassesTest, AContinuationThatCannotBeOpenedEndsTheMulticastWithResult5BeforeAnyData) {
  writeImage(3000);
  const std::string continuation = folder + "/disk.1";
  ASSERT_EQ(mkdir(continuation.c_str(), 0755), 0);
  onInstructions = rangesThenDone({{0, 3000}});
  runToEnd();
  rmdir(continuation.c_str());
  EXPECT_TRUE(datagrams.empty()) << "the part before it is not the image";
  for (uint32_t c = 0; c < ClientCount; ++c) {
    EXPECT_EQ(heard[c].finished, std::vector<uint32_t>{codeOf(Result::FileUnreadable)}) << "client " << c;
  }
  EXPECT_EQ(server.lastMulticastResult(), Result::FileUnreadable);
  EXPECT_TRUE(noneReady());
  const std::u16string name(continuation.begin(), continuation.end());
  EXPECT_TRUE(logged(u"Image file " + name +
                     u" cannot be read (it is a folder): the multicast ends with result 5\n"));
}

TEST_F(MulticastPassesTest, UnansweredRequestIsPassedToTheNextReadyClientWithTheNextNumber) {
  writeImage(3000);
  onInstructions = [this](uint32_t client, uint32_t sequence) {
    if (client == 1) {
      answerDone(client, sequence);
    }
  };
  runToEnd();
  ASSERT_EQ(heard[0].asked.size(), 1u);
  ASSERT_EQ(heard[1].asked.size(), 1u);
  EXPECT_EQ(heard[1].asked[0], heard[0].asked[0] + 1);
  EXPECT_TRUE(datagrams.empty());
  expectResult(Result::Complete);
}

// Longer than the ordinary wait for an answer, well within the extra time.
TEST_F(MulticastPassesTest, ClientAskingToWaitIsGivenMoreTime) {
  writeImage(3000);
  Clock::time_point waitedAt{};
  uint32_t pendingSequence = 0;
  onInstructions = [&](uint32_t client, uint32_t sequence) {
    answerWait(client, sequence);
    waitedAt = Clock::now();
    pendingSequence = sequence;
  };
  onIdle = [&] {
    if (pendingSequence != 0 && Clock::now() - waitedAt > std::chrono::milliseconds(2600)) {
      answerDone(0, pendingSequence);
      pendingSequence = 0;
    }
  };
  runToEnd();
  EXPECT_EQ(heard[0].asked.size(), 1u);
  EXPECT_TRUE(heard[1].asked.empty());
  expectResult(Result::Complete);
}

TEST_F(MulticastPassesTest, UnacknowledgedAnnouncementIsRepeatedUntilEveryClientAcknowledged) {
  writeImage(3000);
  server.announceInterval = 0;
  onInstructions = rangesThenDone({{0, 3000}});
  uint32_t announcements = 0;
  onAnnouncement = [&](const Datagram&) {
    ++announcements;
    if (announcements == 1) {
      acknowledge(1);
    }
    if (announcements == 3) {
      acknowledge(0);
    }
  };
  runToEnd();
  size_t beforeData = 0;
  while (beforeData < datagrams.size() && datagrams[beforeData].kind == DatagramAnnouncement) {
    ++beforeData;
  }
  EXPECT_GE(beforeData, 3u);
  EXPECT_EQ(dataDatagrams().size(), 3u);
  expectResult(Result::Complete);
}

struct SetUpFailure {
  const char* name;
  const char* address;
  uint32_t packetSize;
  bool imageExists;
  const char16_t* line;
};

class MulticastSetUpFailure : public MulticastPassesTest,
                              public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(MulticastSetUpFailure, EndsWithoutStartingAndLeavesTheClientsReady) {
  const SetUpFailure& c = GetParam();
  if (c.imageExists) {
    writeImage(3000);
  } else {
    nameImage(folder + "/missing.img");
  }
  release(server.multicastAddressText);
  server.multicastAddressText = newText(c.address);
  server.packetSize = c.packetSize;
  onInstructions = [this](uint32_t client, uint32_t sequence) { answerDone(client, sequence); };
  runToEnd();
  EXPECT_TRUE(logged(c.line));
  EXPECT_EQ(codes(), std::vector<int32_t>{MulticastStopped});
  EXPECT_EQ(server.lastMulticastResult(), Result::StoppedOrAlone);
  EXPECT_TRUE(allReady());
  for (uint32_t client = 0; client < ClientCount; ++client) {
    EXPECT_TRUE(heard[client].types.empty());
  }
  EXPECT_TRUE(datagrams.empty());
}

INSTANTIATE_TEST_SUITE_P(
    MulticastPasses, MulticastSetUpFailure,
    ::testing::Values(SetUpFailure{"UnparsableGroup", "not-an-address", DefaultPacketSize, true,
                                   u"Invalid multicast address\n"},
                      SetUpFailure{"PacketSizeWithoutRoomForData", "127.0.0.1", DataHeaderSize, true,
                                   u"Packet size 8 is too small\n"},
                      SetUpFailure{"ImageMissing", "127.0.0.1", DefaultPacketSize, false, u"/missing.img\n"}),
    [](const ::testing::TestParamInfo<SetUpFailure>& param) { return std::string(param.param.name); });

// A recast the pass cannot send is the asking client's fault alone: the multicast goes on.
struct UnsendableRecast {
  const char* name;
  uint64_t imageSize;
  uint64_t rangeLength;
  uint64_t position;
};

class UnsendableRecasts : public MulticastPassesTest,
                          public ::testing::WithParamInterface<UnsendableRecast> {};

TEST_P(UnsendableRecasts, AreRefusedAndTheMulticastGoesOn) {
  const UnsendableRecast& c = GetParam();
  writeImage(c.imageSize);
  onInstructions = rangesThenDone({{0, c.rangeLength}});
  onPassEnd = [this](const Datagram& d) {
    if (acknowledged[0].empty()) {
      recast(0, GetParam().position);
      recast(0, EndOfSeries);
    }
    acknowledgeOnce(d);
  };
  runToEnd();
  EXPECT_EQ(dataDatagrams().size(), 3u);
  EXPECT_EQ(wrongBytes, 0u);
  expectResult(Result::Complete);
}

INSTANTIATE_TEST_SUITE_P(
    MulticastPasses, UnsendableRecasts,
    ::testing::Values(UnsendableRecast{"PastTheRange", 20000, 3000, 10000},
                      UnsendableRecast{"PastTheImage", 20000, 3000, 1 << 20},
                      UnsendableRecast{"FarPastTheImage", 3000, 3000, uint64_t{1} << 40}),
    [](const ::testing::TestParamInfo<UnsendableRecast>& param) { return std::string(param.param.name); });

// A ready client that never acknowledges, and is not busy, is dropped once it has owed the
// acknowledgement for the bound; the others go on. The announcement and the pass end each.
struct SilentClient {
  const char* name;
  bool acknowledgesAnnouncement;
};

class SilentClients : public MulticastPassesTest, public ::testing::WithParamInterface<SilentClient> {};

TEST_P(SilentClients, AreDroppedWithALineNamingThemAndTheOthersGoOn) {
  server.acknowledgeBoundSec = 1;
  writeImage(3000);
  onInstructions = rangesThenDone({{0, 3000}});
  onAnnouncement = [this](const Datagram&) {
    acknowledge(0);
    if (GetParam().acknowledgesAnnouncement) {
      acknowledge(1);
    }
  };
  onPassEnd = [this](const Datagram&) { acknowledge(0); };
  runToEnd();
  EXPECT_EQ(dataDatagrams().size(), 3u);
  EXPECT_TRUE(hasFlags(slot(1), Dropping));
  EXPECT_TRUE(heard[1].finished.empty());
  EXPECT_EQ(heard[0].finished, std::vector<uint32_t>{codeOf(Result::Complete)});
  EXPECT_TRUE(logged(u": Dropping client: no acknowledgement for 1 s\n"));
  EXPECT_FALSE(hasFlags(slot(0), Dropping));
}

INSTANTIATE_TEST_SUITE_P(MulticastPasses, SilentClients,
                         ::testing::Values(SilentClient{"Announcement", false},
                                           SilentClient{"PassEnd", true}),
                         [](const ::testing::TestParamInfo<SilentClient>& param) {
                           return std::string(param.param.name);
                         });

// Busy, a client may hold the room for as long as it is busy; it is not dropped, and its time
// runs again only from its not-busy report.
TEST_F(MulticastPassesTest, BusyClientOwingAnAcknowledgementIsNotDropped) {
  server.acknowledgeBoundSec = 1;
  writeImage(3000);
  onInstructions = rangesThenDone({{0, 3000}});
  Clock::time_point busySince{};
  bool busy = false;
  onAnnouncement = [&](const Datagram&) {
    acknowledge(0);
    if (!busy && busySince == Clock::time_point{}) {
      send(1, {2, MsgBusy});
      busy = true;
      busySince = Clock::now();
    }
  };
  onIdle = [&] {
    if (busy && Clock::now() - busySince > std::chrono::milliseconds(2500)) {
      send(1, {2, MsgNotBusy});
      acknowledge(1);
      busy = false;
    }
  };
  runToEnd();
  EXPECT_FALSE(hasFlags(slot(1), Dropping));
  EXPECT_EQ(dataDatagrams().size(), 3u);
  expectResult(Result::Complete);
}

// A client that began a series of recast requests and stopped holds the stream: once it has
// named nothing for the bound it is dropped, and the stream goes on. The request comes before
// the announcement is acknowledged, so the hold is seen at the first datagram's checkpoint.
TEST_F(MulticastPassesTest, ClientWhoseRecastSeriesStoppedIsDropped) {
  server.acknowledgeBoundSec = 1;
  constexpr uint64_t Blocks = 6;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  onAnnouncement = [this](const Datagram& d) {
    if (acknowledged[1].empty()) {
      recast(1, Block);
    }
    acknowledgeOnce(d);
  };
  onPassEnd = [this](const Datagram&) { acknowledge(0); };
  runToEnd();
  EXPECT_TRUE(hasFlags(slot(1), Dropping));
  EXPECT_TRUE(logged(u": Dropping client: its recast requests stopped for 1 s\n"));
  EXPECT_EQ(heard[0].finished, std::vector<uint32_t>{codeOf(Result::Complete)});
  EXPECT_GE(dataDatagrams().size(), Blocks);
}

TEST_F(MulticastPassesTest, RecastDuringAPassIsServedAndTheStreamResumesWhereItWas) {
  constexpr uint64_t Blocks = 10;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  bool asked = false;
  bool waiting = false;
  bool passEnded = false;
  onData = [&](const Datagram& d) {
    if (d.position == Block && !asked) {
      asked = true;
      waiting = true;
      recast(0, 0);
      recast(0, EndOfSeries);
    }
  };
  // As a client does: the pass end is acknowledged once the recast is complete.
  onPassEnd = [&](const Datagram&) {
    passEnded = true;
    acknowledge(1);
    if (!waiting) {
      acknowledge(0);
    }
  };
  onRecastFinished = [&](uint32_t) {
    waiting = false;
    if (passEnded) {
      acknowledge(0);
    }
  };
  runToEnd();
  std::vector<uint64_t> main;
  uint32_t repeatsOfZero = 0;
  for (const Datagram& d : dataDatagrams()) {
    if (d.position == 0 && !main.empty()) {
      ++repeatsOfZero;
    } else {
      main.push_back(d.position);
    }
  }
  EXPECT_EQ(repeatsOfZero, 1u);
  ASSERT_EQ(main.size(), Blocks);
  for (uint64_t i = 0; i < Blocks; ++i) {
    EXPECT_EQ(main[i], i * Block);
  }
  // The notice came before the end of the multicast.
  EXPECT_EQ(heard[0].types, (std::vector<uint8_t>{MsgInstructionsRequest, MsgRecastFinished,
                                                  MsgInstructionsRequest, MsgMulticastFinished}));
  expectResult(Result::Complete);
}

// With adaptive pacing the first pass is a short probe, so the client's one range comes in two
// passes; the clients' recast requests for a quarter of the probe set a pace for the next.
TEST_F(MulticastPassesTest, AdaptivePacingProbesWithAShortPassAndPacesAfterLoss) {
  constexpr uint64_t Probe = PaceControl::ProbeBytes;
  constexpr uint64_t Size = Probe + 3000;
  writeImage(Size);
  server.adaptivePacing = true;
  // The client names what it still misses each time, as a client does.
  onInstructions = rangesThenDone({{0, Size}, {Probe, Size - Probe}});
  bool askedRecasts = false;
  bool waiting[ClientCount] = {};
  onPassEnd = [&](const Datagram& d) {
    if (d.position != Probe) {
      acknowledgeOnce(d);
      return;
    }
    if (askedRecasts) {
      return;
    }
    askedRecasts = true;
    for (uint32_t c = 0; c < ClientCount; ++c) {
      for (uint64_t position = 0; position < Probe; position += 4 * Block) {
        recast(c, position);
      }
      recast(c, EndOfSeries);
      waiting[c] = true;
    }
  };
  onRecastFinished = [&](uint32_t c) {
    if (waiting[c]) {
      waiting[c] = false;
      acknowledge(c);
    }
  };
  runToEnd();
  std::vector<std::pair<uint64_t, uint64_t>> passes;
  for (const Datagram& d : datagrams) {
    if (d.kind == DatagramAnnouncement &&
        (passes.empty() || passes.back() != std::make_pair(d.position, d.length))) {
      passes.emplace_back(d.position, d.length);
    }
  }
  EXPECT_EQ(passes, (std::vector<std::pair<uint64_t, uint64_t>>{{0, Probe}, {Probe, Size - Probe}}));
  // 1433 positions of the probe's 5730 datagrams.
  EXPECT_TRUE(logged(u" (the clients lost 25.00% of the last pass)\n"));
  EXPECT_EQ(wrongBytes, 0u);
  expectResult(Result::Complete);
}

// The report comes before the announcement is acknowledged, so the stream cannot have
// begun: the hold is seen at the first datagram's checkpoint.
TEST_F(MulticastPassesTest, BusyClientHoldsTheStreamUntilItIsNotBusy) {
  constexpr uint64_t Blocks = 30;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  size_t sentWhileBusy = Blocks;
  uint64_t positionWhileBusy = 1;
  Clock::time_point busySince{};
  bool busy = false;
  onAnnouncement = [&](const Datagram& d) {
    send(0, {2, MsgBusy});
    busySince = Clock::now();
    busy = true;
    acknowledgeOnce(d);
  };
  onIdle = [&] {
    if (busy && Clock::now() - busySince > std::chrono::milliseconds(200)) {
      sentWhileBusy = dataDatagrams().size();
      positionWhileBusy = MulticasterPeer(server.multicast).sendPosition.load();
      busy = false;
      send(0, {2, MsgNotBusy});
    }
  };
  runToEnd();
  EXPECT_EQ(sentWhileBusy, 0u);
  EXPECT_EQ(positionWhileBusy, 0u);
  EXPECT_EQ(dataDatagrams().size(), Blocks);
  EXPECT_EQ(loadCounter(slot(0).waitCount), 1u);
  expectResult(Result::Complete);
}

TEST_F(MulticastPassesTest, StopWhileABusyClientHoldsTheStreamTellsTheReadyClientsResult1AndReleasesIt) {
  constexpr uint64_t Blocks = 30;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  std::atomic<bool> busy{false};
  onAnnouncement = [&](const Datagram& d) {
    send(0, {2, MsgBusy});
    busy = true;
    acknowledgeOnce(d);
  };
  std::thread driver([this] { drive(); });
  EXPECT_TRUE(server.startMulticast());
  EXPECT_TRUE(waitFor([&] { return busy.load(); }));
  sleepMilliseconds(30);
  server.stopMulticast();
  driver.join();
  EXPECT_TRUE(dataDatagrams().empty());
  expectResult(Result::StoppedOrAlone);
  // No longer ready, its later reports would be ignored: it must not hold the next multicast.
  EXPECT_FALSE(hasFlags(slot(0), Busy));
  EXPECT_EQ(server.clients.busyCount.load(), 0);
}

// Each answer is given the moment the request can be seen; none may be lost to a flag that
// is set only after the request went out.
TEST_F(MulticastPassesTest, QuickAnswersAreNeverLost) {
  constexpr uint64_t Blocks = 12;
  writeImage(Blocks * Block);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t i = 0; i < Blocks; ++i) {
    ranges.emplace_back(i * Block, Block);
  }
  onInstructions = rangesThenDone(ranges);
  spin = true;
  runToEnd();
  EXPECT_EQ(requestsWithoutPending, 0u);
  EXPECT_EQ(heard[0].asked.size(), Blocks + 1);
  EXPECT_TRUE(heard[1].asked.empty());
  EXPECT_EQ(dataDatagrams().size(), Blocks);
  expectResult(Result::Complete);
}

// Paused before the announcement is acknowledged: no data of the pass may go out until the
// pause ends, while a recast asked for meanwhile is served at once.
TEST_F(MulticastPassesTest, PauseHoldsTheDataWhileRecastsGoOnAndResumeContinuesWhereItStopped) {
  constexpr uint64_t Blocks = 30;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  size_t dataWhilePaused = Blocks;
  Clock::time_point toldAt{};
  bool told = false;
  onAnnouncement = [&](const Datagram& d) {
    MulticasterPeer(server.multicast).paused = true;
    acknowledgeOnce(d);
    recast(0, 5 * Block);
    recast(0, EndOfSeries);
  };
  onRecastFinished = [&](uint32_t) {
    toldAt = Clock::now();
    told = true;
  };
  onIdle = [&] {
    if (told && Clock::now() - toldAt > std::chrono::milliseconds(150)) {
      told = false;
      dataWhilePaused = dataDatagrams().size();
      MulticasterPeer(server.multicast).paused = false;
    }
  };
  runToEnd();
  // Only the recast went out while paused; the stream then began at its own position.
  EXPECT_EQ(dataWhilePaused, 1u);
  const std::vector<Datagram> data = dataDatagrams();
  ASSERT_EQ(data.size(), Blocks + 1);
  EXPECT_EQ(data[0].position, 5 * Block);
  for (uint64_t i = 0; i < Blocks; ++i) {
    EXPECT_EQ(data[1 + i].position, i * Block);
  }
  EXPECT_EQ(wrongBytes, 0u);
  expectResult(Result::Complete);
}

TEST_F(MulticastPassesTest, StopWhilePausedEndsTheMulticast) {
  constexpr uint64_t Blocks = 30;
  writeImage(Blocks * Block);
  onInstructions = rangesThenDone({{0, Blocks * Block}});
  std::atomic<bool> paused{false};
  onAnnouncement = [&](const Datagram& d) {
    MulticasterPeer(server.multicast).paused = true;
    paused = true;
    acknowledgeOnce(d);
  };
  std::thread driver([this] { drive(); });
  EXPECT_TRUE(server.startMulticast());
  EXPECT_TRUE(waitFor([&] { return paused.load(); }));
  sleepMilliseconds(30);
  MulticasterPeer(server.multicast).multicastEvents.signal(StopBit);
  EXPECT_TRUE(waitFor([&] { return server.ended.load(); }));
  // Lets a multicast that missed the stop end, so that the test can finish.
  MulticasterPeer(server.multicast).paused = false;
  driver.join();
  EXPECT_TRUE(dataDatagrams().empty());
  expectResult(Result::StoppedOrAlone);
}

}  // namespace
}  // namespace brantis
