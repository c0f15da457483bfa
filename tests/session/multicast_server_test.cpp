// The server object's lifecycle over real loopback connections: the start checks, the ports
// chosen by the system and given back on stop, concurrent stops, the automatic start of the
// multicast and the notification when a multicast that closes the program ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/thread_start.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/md5.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/session_core.h"
#include "support/locked_buffer.h"

namespace brantis {
namespace {

// Safety net for every wait below: long enough never to matter on a loaded machine.
constexpr uint32_t WaitBoundMs = 20000;
constexpr uint32_t WaitStepMs = 5;

bool waitUntil(const std::function<bool()>& condition) {
  for (uint32_t waited = 0; waited < WaitBoundMs; waited += WaitStepMs) {
    if (condition()) {
      return true;
    }
    sleepMilliseconds(WaitStepMs);
  }
  return condition();
}

class RecordingServer : public SessionCore {
 public:
  ~RecordingServer() override {
    stopMulticast();
    stopSession();
  }

  void onStateChange(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
  }

  void onStartRefused(const char16_t* reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.emplace_back(reason);
  }

  void onMulticastDone() override {
    finishedAtDone.store(MulticasterPeer(multicast).multicastThread.finished.load());
    if (doneHook) {
      doneHook();
    }
    doneCount.fetch_add(1);
  }

  std::vector<int32_t> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  size_t countOf(int32_t code) {
    const std::vector<int32_t> all = codes();
    return static_cast<size_t>(std::count(all.begin(), all.end(), code));
  }
  bool waitForCode(int32_t code, size_t times = 1) {
    return waitUntil([&] { return countOf(code) >= times; });
  }
  std::vector<std::u16string> refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

  std::function<void()> doneHook;
  std::atomic<uint32_t> doneCount{0};
  std::atomic<uint32_t> finishedAtDone{0};

 private:
  std::mutex mutex_;
  std::vector<int32_t> codes_;
  std::vector<std::u16string> refusals_;
};

using test_support::newText;

// A protocol peer on a loopback connection, playing the client's side by hand.
class RawClient {
 public:
  // A receive buffer other than 0 is set before connecting, so that it holds from the start.
  explicit RawClient(uint32_t port, int receiveBuffer = 0) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0) {
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { closeNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int descriptor() const { return socket_; }

  void closeNow() {
    if (socket_ >= 0) {
      close(socket_);
      socket_ = -1;
    }
  }

  bool sendBytes(const uint8_t* bytes, uint32_t length) {
    return send(socket_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }

  // One short-form server message, or an empty one when none arrived within the bound.
  std::vector<uint8_t> receiveMessage() {
    uint8_t header[2];
    if (!receiveExact(header, 2)) {
      return {};
    }
    std::vector<uint8_t> message(header, header + 2);
    message.resize(header[0] < 2 ? 2 : header[0]);
    if (message.size() > 2 && !receiveExact(message.data() + 2, static_cast<uint32_t>(message.size() - 2))) {
      return {};
    }
    return message;
  }

  // One server message in either form (the long form carries data replies), or an empty one
  // when none arrived within the bound.
  std::vector<uint8_t> receiveAnyMessage() {
    uint8_t header[4];
    if (!receiveExact(header, 2)) {
      return {};
    }
    const uint32_t headerSize = serverHeaderSize(header[0]);
    if (headerSize > 2 && !receiveExact(header + 2, headerSize - 2)) {
      return {};
    }
    uint32_t length = 0;
    uint8_t type = 0;
    readServerHeader(header, &length, &type);
    std::vector<uint8_t> message(header, header + headerSize);
    if (length > headerSize) {
      message.resize(length);
      if (!receiveExact(message.data() + headerSize, length - headerSize)) {
        return {};
      }
    }
    return message;
  }

  // The digest over the password, then the port and address of this end of the connection,
  // as the server sees them.
  bool authenticate(const char* password) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    Md5 md5;
    md5.update(password, std::strlen(password));
    md5.update(&local.sin_port, 2);
    md5.update(&local.sin_addr, 4);
    uint8_t digest[Md5DigestSize];
    md5.finish(digest);
    uint8_t message[MaxClientMessage];
    return sendBytes(message, buildAuthenticate(message, digest, OperationRestore, "raw test client")) &&
           receiveMessage() == std::vector<uint8_t>{2, StatusAccepted};
  }

  void setReceiveBuffer(int bytes) { setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

  bool sendSimple(uint8_t type) {
    uint8_t message[2];
    return sendBytes(message, buildSimpleClientMessage(message, type));
  }

  // Reads messages until one of the given type arrives (instructions requests come between).
  std::vector<uint8_t> receiveUntil(uint8_t type) {
    for (int i = 0; i < 100; ++i) {
      std::vector<uint8_t> message = receiveMessage();
      if (message.empty() || message[1] == type) {
        return message;
      }
    }
    return {};
  }

  // A request the server always answers: once its reply is here, every earlier message of
  // this client has been handled.
  std::vector<uint8_t> roundTrip() {
    uint8_t message[MaxClientMessage];
    if (!sendBytes(message, buildSessionInfoRequest(message, "no such session"))) {
      return {};
    }
    return receiveMessage();
  }

 private:
  bool receiveExact(uint8_t* bytes, uint32_t length) {
    uint32_t have = 0;
    while (have < length) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(WaitBoundMs)) <= 0) {
        return false;
      }
      const ssize_t got = recv(socket_, bytes + have, length - have, 0);
      if (got <= 0) {
        return false;
      }
      have += static_cast<uint32_t>(got);
    }
    return true;
  }

  int socket_ = -1;
  bool connected_ = false;
};

class MulticastServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(&MulticastServerTest::logSink, this);
    installWindowMessageSink(&MulticastServerTest::messageSink, this);
    server.resolverPort = 0;  // any free port: the resolver's own tests use fixed ones
  }

  void TearDown() override {
    server.executeCommand(StopServer);
    server.stopMulticast();
    server.stopResolver();
    installWindowMessageSink(nullptr, nullptr);
    installLogSink(nullptr, nullptr);
    if (!imageFolder.empty()) {
      std::filesystem::remove_all(imageFolder);
    }
  }

  // A session whose multicast can really run: a small image, and the group on loopback (a
  // unicast group is accepted) so that nothing leaves the host.
  void configure(size_t imageBytes = 64 * 1024) {
    server.sessionName = newText("lab");
    server.multicastAddressText = newText("127.0.0.1");
    server.password = newText("secret");
    nameImage(imageBytes);
  }

  void nameImage(size_t bytesInImage = 64 * 1024) {
    char folder[] = "/tmp/brantis-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    imageFolder = folder;
    const std::string image = imageFolder + "/disk.zev";
    FILE* file = std::fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> bytes(bytesInImage, 0x5A);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    const std::u16string name(image.begin(), image.end());
    const ImageFileSet::Access hold(server.files);
    ASSERT_EQ(server.files.setFileName(name.c_str()), Result::Success);
  }

  bool logged(const std::u16string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::u16string& line : lines) {
      if (line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0) {
        return true;
      }
    }
    return false;
  }

  // Bytes queued in one of a client's two queues, read under the gate and the queue's lock.
  uint32_t queued(uint32_t index, LockedBuffer* ClientSlot::*queue) {
    SharedHold hold(server.clients);
    if (index >= server.clients.clientSlots.count()) {
      return 0;
    }
    LockedBuffer* buffer = server.clients.clientSlots[index].*queue;
    CriticalSectionHold bytesHold(buffer->criticalSection);
    return buffer->length();
  }

  // Makes the client ready and waits until the server has taken it.
  void makeReady(RawClient& client) {
    ASSERT_TRUE(client.sendSimple(MsgReady));
    uint8_t request[MaxClientMessage];
    ASSERT_TRUE(client.sendBytes(request, buildSessionInfoRequest(request, "no such session")));
    ASSERT_EQ(client.receiveUntil(StatusNoSuchSession), (std::vector<uint8_t>{2, StatusNoSuchSession}));
  }

  std::vector<uintptr_t> settingChanges() {
    std::lock_guard<std::mutex> lock(mutex);
    return settings;
  }

  // Starts the server and waits until it reports that it runs.
  void startServer() {
    server.executeCommand(StartServer);
    ASSERT_TRUE(server.waitForCode(ServerStarted));
    ASSERT_TRUE(server.isSessionRunning());
  }

  static void logSink(void* context, char16_t* line) {
    auto* test = static_cast<MulticastServerTest*>(context);
    {
      std::lock_guard<std::mutex> lock(test->mutex);
      test->lines.emplace_back(line);
    }
    release(line);
  }

  static void messageSink(void* context, uint32_t message, uintptr_t wParam, intptr_t) {
    auto* test = static_cast<MulticastServerTest*>(context);
    if (message == MSG_SETTING_CHANGED) {
      std::lock_guard<std::mutex> lock(test->mutex);
      test->settings.push_back(wParam);
    }
  }

  RecordingServer server;
  std::string imageFolder;
  std::mutex mutex;
  std::vector<std::u16string> lines;
  std::vector<uintptr_t> settings;
};

TEST_F(MulticastServerTest, ConstructionTakesItsTimeConstantsFromTheCounter) {
  EXPECT_EQ(server.counterFrequency, 10000000);
  EXPECT_EQ(server.announceInterval, 1000000);
  EXPECT_EQ(server.maxPacketDelayTicks, 1000000u);
  EXPECT_FALSE(server.isSessionRunning());
  EXPECT_FALSE(server.isMulticastRunning());
}

TEST_F(MulticastServerTest, StartReportsTheFirstMissingSettingAndWorksOnceAllAreSet) {
  struct Step {
    std::u16string abort;
    std::function<void()> supply;
  };
  const Step steps[] = {
      {u"Abort: Multicast session name is not configured.\n", [&] { server.sessionName = newText("lab"); }},
      {u"Abort: Multicast address is missing.\n",
       [&] { server.multicastAddressText = newText("239.198.10.10"); }},
      {u"Abort: Filename has not been set.\n", [&] { nameImage(); }},
  };
  for (const Step& step : steps) {
    server.executeCommand(StartServer);
    ASSERT_TRUE(waitUntil([&] { return server.sessionThread.finished.load() != 0; }));
    EXPECT_TRUE(logged(step.abort));
    EXPECT_FALSE(server.isSessionRunning());
    EXPECT_TRUE(server.codes().empty());
    step.supply();
  }
  startServer();
  server.executeCommand(StopServer);
  EXPECT_EQ(server.codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
  EXPECT_FALSE(server.isSessionRunning());
}

TEST_F(MulticastServerTest, AStartRefusedByItsChecksTellsTheFrontEndWhyAndTakesNoClient) {
  struct Refusal {
    const char* what;
    std::function<void()> spoil;
    std::u16string reasonStart;
    std::function<void()> mend;
  };
  const std::string image = [&] {
    configure();
    return imageFolder + "/disk.zev";
  }();
  const Refusal refusals[] = {
      {"packet size 8", [&] { server.packetSize = 8; }, u"Packet size 8 cannot be used",
       [&] { server.packetSize = DefaultPacketSize; }},
      {"packet size 65508", [&] { server.packetSize = 65508; }, u"Packet size 65508 cannot be used",
       [&] { server.packetSize = DefaultPacketSize; }},
      {"an empty image", [&] { std::filesystem::resize_file(image, 0); },
       u"Image " + std::u16string(image.begin(), image.end()) + u" holds no bytes: nothing to image.",
       [&] { std::filesystem::resize_file(image, 4096); }},
      {"a gap in the image's files", [&] { std::filesystem::copy_file(image, imageFolder + "/disk.2"); },
       u"Image file " + std::u16string(image.begin(), image.end() - 3) + u"2 is there, but " +
           std::u16string(image.begin(), image.end() - 3) + u"1 before it is missing",
       [&] { std::filesystem::remove(imageFolder + "/disk.2"); }},
      {"a resolver port that is no port", [&] { server.resolverPort = 99999; },
       u"The resolver port 99999 is not a port: ports go from 1 to 65535. Fix: set the resolver port",
       [&] { server.resolverPort = 0; }},
      {"a multicast address that is no address",
       [&] {
         release(server.multicastAddressText);
         server.multicastAddressText = newText("239.1.2");
       },
       u"The multicast address 239.1.2 is not a numeric IPv4 or IPv6 address. Fix: set the multicast address",
       [&] {
         release(server.multicastAddressText);
         server.multicastAddressText = newText("127.0.0.1");
       }},
      {"a session name longer than a client's request carries",
       [&] {
         release(server.sessionName);
         server.sessionName = newText(std::string(62, 'n').c_str());
       },
       u"The session name takes 62 bytes, more than the 61 a client's request carries: no client could join "
       u"the session. Fix: shorten the session name",
       [&] {
         release(server.sessionName);
         server.sessionName = newText("lab");
       }},
      {"two refusals at once",
       [&] {
         server.packetSize = 8;
         server.resolverPort = 70000;
       },
       u"Packet size 8 cannot be used: a datagram holds the 8-byte position and at least one image byte (9 "
       u"bytes), and at most 65507 bytes, the largest UDP payload over IPv4. The resolver port 70000 is not "
       u"a port",
       [&] {
         server.packetSize = DefaultPacketSize;
         server.resolverPort = 0;
       }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    refusal.spoil();
    const size_t before = server.refusals().size();
    server.executeCommand(StartServer);
    ASSERT_TRUE(waitUntil([&] { return server.sessionThread.finished.load() != 0; }));
    EXPECT_FALSE(server.isSessionRunning());
    EXPECT_TRUE(server.codes().empty());
    EXPECT_EQ(server.tcpPort.load(), 0u) << "no listener was opened";
    const std::vector<std::u16string> seen = server.refusals();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().rfind(refusal.reasonStart, 0), 0u);
    EXPECT_TRUE(logged(u"Abort: " + seen.back() + u"\n"));
    refusal.mend();
  }
  startServer();
}

TEST_F(MulticastServerTest, AStartWithWarningsLogsThemAndTakesClients) {
  configure();
  startServer();
  EXPECT_TRUE(server.refusals().empty());
  EXPECT_TRUE(
      logged(u"Warning: 127.0.0.1 is not a multicast group (224.0.0.0 to 239.255.255.255, or ff00::/8): "
             u"only the host with that address receives the datagrams, the other clients fetch the image "
             u"over their connections. Fix: set the multicast address to a group such as 239.198.10.10\n"));
  RawClient client(server.tcpPort.load());
  EXPECT_TRUE(client.connected());
}

TEST_F(MulticastServerTest, AStartWithoutAPasswordSaysThatAnyoneCanJoinAndTakesClients) {
  configure();
  release(server.password);
  server.password = newText("");
  startServer();
  EXPECT_TRUE(server.refusals().empty());
  EXPECT_TRUE(logged(u"Warning: No password is set: anyone on the network can join the session.\n"));
  RawClient client(server.tcpPort.load());
  EXPECT_TRUE(client.authenticate(""));
}

TEST_F(MulticastServerTest, PortsChosenAtStartAreGivenBackOnStop) {
  configure();
  startServer();
  const uint32_t port = server.tcpPort.load();
  EXPECT_NE(port, 0u);
  EXPECT_EQ(server.multicastPort.load(), port);
  EXPECT_EQ(settingChanges(), (std::vector<uintptr_t>{SettingTcpPort, SettingMulticastPort}));
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.roundTrip(), (std::vector<uint8_t>{2, StatusNoSuchSession}));

  server.executeCommand(StopServer);
  EXPECT_EQ(server.tcpPort.load(), 0u);
  EXPECT_EQ(server.multicastPort.load(), 0u);
  EXPECT_EQ(settingChanges(), (std::vector<uintptr_t>{SettingTcpPort, SettingMulticastPort,
                                                      SettingMulticastPort, SettingTcpPort}));
}

// The threads read the settings without a lock: a running session keeps the ones it has.
TEST_F(MulticastServerTest, SettingsAreRefusedWhileTheSessionRuns) {
  configure();
  startServer();
  SessionSettings change;
  change.given = SettingsSessionName | SettingsPacketSize | SettingsTcpPort;
  change.sessionName = u"other";
  change.packetSize = 1000;
  change.tcpPort = 1;
  const uint32_t port = server.tcpPort.load();
  EXPECT_EQ(server.configure(change), SettingsOutcome::SessionRunning);
  EXPECT_STREQ(server.settingsView().sessionName, "lab");
  EXPECT_EQ(server.settingsView().packetSize, DefaultPacketSize);
  EXPECT_EQ(server.settingsView().tcpPort, port);

  server.executeCommand(StopServer);
  EXPECT_EQ(server.configure(change), SettingsOutcome::Stored);
  EXPECT_STREQ(server.settingsView().sessionName, "other");
  EXPECT_EQ(server.settingsView().packetSize, 1000u);
  EXPECT_EQ(server.settingsView().tcpPort, 1u);
}

TEST_F(MulticastServerTest, AStopDuringAStopReturnsOnceTheFirstIsDone) {
  configure();
  startServer();
  std::thread first([&] { server.executeCommand(StopServer); });
  std::thread second([&] { server.executeCommand(StopServer); });
  first.join();
  second.join();
  EXPECT_FALSE(server.isSessionRunning());
  EXPECT_EQ(server.sessionThread.started.load(), 0u);
  EXPECT_EQ(server.codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
}

TEST_F(MulticastServerTest, AutomaticStartWaitsForTheConfiguredNumberOfReadyClients) {
  configure();
  server.autoStartClients = 3;
  startServer();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.tcpPort.load()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->authenticate("secret"));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->sendSimple(MsgReady));
    ASSERT_EQ(clients[i]->roundTrip(), (std::vector<uint8_t>{2, StatusNoSuchSession}));
  }
  EXPECT_EQ(server.countOf(MulticastStarted), 0u);

  ASSERT_TRUE(clients[2]->sendSimple(MsgReady));
  ASSERT_TRUE(server.waitForCode(MulticastStarted));
  EXPECT_TRUE(server.isMulticastRunning());

  ASSERT_TRUE(clients[3]->sendSimple(MsgReady));
  EXPECT_EQ(clients[3]->receiveMessage(), (std::vector<uint8_t>{2, StatusMulticastInProgress}));
  EXPECT_EQ(server.countOf(MulticastStarted), 1u);
  EXPECT_EQ(server.clients.countReady(), 3u);
}

TEST_F(MulticastServerTest, AMulticastThatClosesTheProgramReportsItsEnd) {
  configure();
  server.autoStartClients = 2;
  server.exitWhenDone = true;
  startServer();
  RawClient first(server.tcpPort.load());
  RawClient second(server.tcpPort.load());
  ASSERT_TRUE(first.authenticate("secret"));
  ASSERT_TRUE(second.authenticate("secret"));
  ASSERT_TRUE(first.sendSimple(MsgReady));
  ASSERT_TRUE(second.sendSimple(MsgReady));
  ASSERT_TRUE(server.waitForCode(MulticastStarted));
  EXPECT_EQ(server.doneCount.load(), 0u);

  first.closeNow();
  second.closeNow();
  ASSERT_TRUE(waitUntil([&] { return server.doneCount.load() == 1; }));
  EXPECT_EQ(server.finishedAtDone.load(), 1u)
      << "the multicast counts as ended when the front-end hears of it";
  EXPECT_EQ(server.countOf(MulticastStopped), 1u);
  EXPECT_TRUE(server.isSessionRunning());
}

TEST_F(MulticastServerTest, StoppingTheMulticastWaitsForTheEndNotification) {
  configure();
  server.exitWhenDone = true;
  std::atomic<bool> entered{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> left{false};
  server.doneHook = [&] {
    entered = true;
    waitUntil([&] { return stopping.load(); });
    sleepMilliseconds(20);  // room for the stop to overtake the notification, were it allowed to
    left = true;
  };
  // No client is ready, so the multicast ends at once.
  server.executeCommand(StartMulticast);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  stopping = true;
  server.stopMulticast();
  EXPECT_TRUE(left.load());
  EXPECT_EQ(server.codes(), (std::vector<int32_t>{MulticastStarted, MulticastStopped}));
}

TEST_F(MulticastServerTest, MulticastCommandsStartAndStopItAgain) {
  configure();
  startServer();
  RawClient client(server.tcpPort.load());
  ASSERT_TRUE(client.authenticate("secret"));
  ASSERT_TRUE(client.sendSimple(MsgReady));
  ASSERT_EQ(client.roundTrip(), (std::vector<uint8_t>{2, StatusNoSuchSession}));
  for (int round = 1; round <= 2; ++round) {
    server.executeCommand(StartMulticast);
    ASSERT_TRUE(server.waitForCode(MulticastStarted, static_cast<size_t>(round)));
    server.executeCommand(StartMulticast);  // already running: nothing happens
    server.executeCommand(StopMulticast);
    EXPECT_FALSE(server.isMulticastRunning());
    EXPECT_EQ(server.countOf(MulticastStopped), static_cast<size_t>(round));
    // A stopped multicast tells its clients the result and ends their readiness.
    EXPECT_EQ(client.receiveUntil(MsgMulticastFinished),
              (std::vector<uint8_t>{6, MsgMulticastFinished, 1, 0, 0, 0}));
    EXPECT_EQ(server.clients.countReady(), 0u);
    ASSERT_TRUE(client.sendSimple(MsgReady));
    uint8_t request[MaxClientMessage];
    ASSERT_TRUE(client.sendBytes(request, buildSessionInfoRequest(request, "no such session")));
    ASSERT_EQ(client.receiveUntil(StatusNoSuchSession), (std::vector<uint8_t>{2, StatusNoSuchSession}));
    ASSERT_EQ(server.clients.countReady(), 1u);
  }
  EXPECT_EQ(server.countOf(MulticastStarted), 2u);
}

// A client that asks for data and never reads is held back, not dropped: its outbox stays
// within its bound while its later requests wait in its inbox, another client is served
// meanwhile, and once it reads it gets every reply.
TEST_F(MulticastServerTest, AClientThatRequestsDataButNeverReadsIsHeldWithinItsOutboxBound) {
  constexpr uint32_t Requests = 64;
  constexpr uint16_t Count = MaxDataRequest;
  configure();
  startServer();
  const uint32_t port = server.tcpPort.load();
  RawClient flooder(port, 4096);
  ASSERT_TRUE(flooder.authenticate("secret"));
  std::vector<uint8_t> requests;
  for (uint32_t i = 0; i < Requests; ++i) {
    uint8_t request[12];
    requests.insert(requests.end(), request, request + buildDataRequest(request, i % 8, Count));
  }
  ASSERT_TRUE(flooder.sendBytes(requests.data(), static_cast<uint32_t>(requests.size())));
  ASSERT_TRUE(waitUntil([&] { return queued(1, &ClientSlot::outbox) >= OutboxHoldBytes; }));

  RawClient reader(port);
  ASSERT_TRUE(reader.authenticate("secret"));
  uint8_t request[12];
  ASSERT_TRUE(reader.sendBytes(request, buildDataRequest(request, 100, 1000)));
  const std::vector<uint8_t> reply = reader.receiveAnyMessage();
  ASSERT_EQ(reply.size(), DataReplyHeader + 1000u);
  EXPECT_EQ(reply[1], MsgData);
  EXPECT_EQ(readLe64(reply.data() + 4), 100u);

  // Were the flooder still served, its outbox would pass the bound within this look.
  for (int look = 0; look < 20; ++look) {
    EXPECT_LE(queued(1, &ClientSlot::outbox), OutboxHoldBytes + MaxDataReply);
    sleepMilliseconds(10);
  }
  EXPECT_GT(queued(1, &ClientSlot::inbox), 0u) << "the later requests wait";

  flooder.setReceiveBuffer(1 << 20);
  for (uint32_t i = 0; i < Requests; ++i) {
    const std::vector<uint8_t> data = flooder.receiveAnyMessage();
    ASSERT_EQ(data.size(), DataReplyHeader + Count) << "reply " << i;
    ASSERT_EQ(data[1], MsgData);
    ASSERT_EQ(readLe64(data.data() + 4), i % 8);
  }
  EXPECT_EQ(queued(1, &ClientSlot::inbox), 0u);
}

// Busy when its multicast ends, whether stopped or complete: the client's share of busyCount
// goes with its Ready, so it cannot hold the next multicast's stream.
TEST_F(MulticastServerTest, AClientBusyWhenTheMulticastEndsLeavesNoBusyCountBehind) {
  struct Ending {
    const char* name;
    bool byCommand;  // else the client answers that nothing more is needed
    uint8_t result;
  };
  const Ending endings[] = {{"stopped by the operator", true, 1}, {"complete", false, 0}};
  configure();
  startServer();
  RawClient client(server.tcpPort.load());
  ASSERT_TRUE(client.authenticate("secret"));
  size_t round = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    ++round;
    makeReady(client);
    server.executeCommand(StartMulticast);
    ASSERT_TRUE(server.waitForCode(MulticastStarted, round));
    EXPECT_EQ(server.clients.busyCount.load(), 0);
    const std::vector<uint8_t> asked = client.receiveUntil(MsgInstructionsRequest);
    ASSERT_EQ(asked.size(), 6u);
    ASSERT_TRUE(client.sendSimple(MsgBusy));
    ASSERT_TRUE(waitUntil([&] { return server.clients.busyCount.load() == 1; }));
    if (ending.byCommand) {
      server.executeCommand(StopMulticast);
    } else {
      uint8_t answer[22];
      ASSERT_TRUE(
          client.sendBytes(answer, buildInstructions(answer, readLe32(asked.data() + 2), EndOfSeries, 0)));
    }
    ASSERT_TRUE(server.waitForCode(MulticastStopped, round));
    EXPECT_EQ(client.receiveUntil(MsgMulticastFinished),
              (std::vector<uint8_t>{6, MsgMulticastFinished, ending.result, 0, 0, 0}));
    EXPECT_EQ(server.clients.busyCount.load(), 0);
    SharedHold hold(server.clients);
    EXPECT_FALSE(hasFlags(server.clients.clientSlots[1], Busy));
  }
}

// The automatic start (the session thread's startMulticast) and the operator's command at the
// same moment: one starts the multicast, the other finds it started and does nothing. A
// silent ready client keeps every multicast running until it is stopped.
TEST_F(MulticastServerTest, TwoStartsAtTheSameMomentStartOneMulticast) {
  constexpr size_t Rounds = 20;
  configure();
  startServer();
  RawClient client(server.tcpPort.load());
  ASSERT_TRUE(client.authenticate("secret"));
  for (size_t round = 1; round <= Rounds; ++round) {
    makeReady(client);
    std::atomic<int> waiting{2};
    auto together = [&](const std::function<void()>& start) {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
      }
      start();
    };
    std::thread automatic([&] { together([&] { server.startMulticast(); }); });
    std::thread command([&] { together([&] { server.executeCommand(StartMulticast); }); });
    automatic.join();
    command.join();
    ASSERT_TRUE(server.waitForCode(MulticastStarted, round));
    sleepMilliseconds(20);  // room for a second multicast thread to report
    ASSERT_EQ(server.countOf(MulticastStarted), round);
    ASSERT_EQ(server.countOf(MulticastStopped), round - 1);
    ASSERT_TRUE(server.isMulticastRunning());
    server.executeCommand(StopMulticast);
    ASSERT_EQ(client.receiveUntil(MsgMulticastFinished).size(), 6u);
  }
}

// Thread creation is made to fail, as in the thread-control tests, once the listener has bound
// a port the system chose: the session's body then gives the ports back as a stop would.
TEST_F(MulticastServerTest, ASessionWhoseTransportThreadsCannotStartGivesBackTheChosenPorts) {
  configure();
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  const bool configured =
      pthread_attr_setstacksize(&huge, size_t{1} << 62) == 0 && pthread_setattr_default_np(&huge) == 0;
  pthread_attr_destroy(&huge);
  const bool refused = configured && !startThread([](void*) {}, nullptr);
  if (refused) {
    server.runSession();  // the session thread's body, on this thread
  }
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
  if (!refused) {
    GTEST_SKIP() << "this system creates threads with an oversized default stack";
  }
  EXPECT_EQ(server.tcpPort.load(), 0u);
  EXPECT_EQ(server.multicastPort.load(), 0u);
  EXPECT_EQ(settingChanges(), (std::vector<uintptr_t>{SettingTcpPort, SettingMulticastPort,
                                                      SettingMulticastPort, SettingTcpPort}));
  EXPECT_TRUE(server.codes().empty());
  // Nor does the listener stay bound.
  ExclusiveHold hold(server.clients);
  EXPECT_TRUE(server.clients.sockets.count() == 0 || socketOf(server.clients.sockets[0]) == InvalidSocket);
}

// A data request during a paced pass (1 ms between datagrams) is answered within a few
// datagrams: the multicast thread paces outside the image set's lock and lets a waiting taker
// in before it takes the lock again, and a reply of any size leaves at once, not in 128-byte
// pieces of which the later ones wait for the client's delayed acknowledgement (about 40 ms).
// The group's datagrams between request and reply are counted, a few more perhaps while the
// reply is read; the median over the requests is judged.
struct PacedReplyCase {
  const char* name;
  uint16_t count;
};

void PrintTo(const PacedReplyCase& each, std::ostream* out) { *out << each.name; }

class PacedPassDataRequest : public MulticastServerTest,
                             public ::testing::WithParamInterface<PacedReplyCase> {};

TEST_P(PacedPassDataRequest, IsAnsweredWithinAFewDatagrams) {
  constexpr uint32_t Datagrams = 1000;
  constexpr uint32_t ImageBytes = Datagrams * (DefaultPacketSize - DataHeaderSize);
  constexpr uint32_t Requests = 5;
  constexpr uint32_t DatagramsBeforeEachRequest = 10;
  constexpr uint32_t MostDatagramsToAReply = 15;
  constexpr uint32_t PollStepMs = 5;
  const uint16_t count = GetParam().count;
  uint16_t groupPort = 0;
  const int group = test_support::openLoopbackReceiver(&groupPort);
  ASSERT_GE(group, 0);
  struct Closer {
    int descriptor;
    ~Closer() { close(descriptor); }
  } closer{group};
  configure(ImageBytes);
  server.multicastPort = groupPort;
  server.packetDelayTicks = 10000;  // 1 ms
  startServer();
  RawClient client(server.tcpPort.load());
  ASSERT_TRUE(client.authenticate("secret"));
  makeReady(client);
  server.executeCommand(StartMulticast);
  ASSERT_TRUE(server.waitForCode(MulticastStarted));
  const std::vector<uint8_t> asked = client.receiveUntil(MsgInstructionsRequest);
  ASSERT_EQ(asked.size(), 6u);
  uint8_t answer[22];
  ASSERT_TRUE(client.sendBytes(answer, buildInstructions(answer, readLe32(asked.data() + 2), 0, ImageBytes)));

  uint32_t dataDatagrams = 0;
  bool acknowledged = false;
  // Takes what the group received so far; acknowledges the first announcement.
  const auto drainGroup = [&] {
    uint8_t datagram[DefaultPacketSize];
    for (ssize_t got; (got = recv(group, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
      ParsedDatagram parsed;
      if (!parseDatagram(datagram, static_cast<uint64_t>(got), &parsed)) {
        continue;
      }
      if (parsed.kind == DatagramData) {
        ++dataDatagrams;
      } else if (parsed.kind == DatagramAnnouncement && !acknowledged) {
        acknowledged = client.sendSimple(MsgAcknowledge);
      }
    }
  };
  // Polls the group (and with `reply` the client's connection) until the datagram count
  // reaches `until` or the reply is readable; false when the bound ran out first.
  const auto waitOnGroup = [&](uint32_t until, bool reply) {
    for (uint32_t waited = 0; waited < WaitBoundMs; waited += PollStepMs) {
      pollfd entries[2] = {{group, POLLIN, 0}, {client.descriptor(), POLLIN, 0}};
      poll(entries, reply ? 2 : 1, static_cast<int>(PollStepMs));
      drainGroup();
      if ((reply && (entries[1].revents & POLLIN) != 0) || (!reply && dataDatagrams >= until)) {
        return true;
      }
    }
    return false;
  };
  std::vector<uint32_t> between;
  for (uint32_t i = 0; i < Requests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitOnGroup(dataDatagrams + DatagramsBeforeEachRequest, false));
    const uint64_t position = 1000 * i;
    uint8_t request[12];
    ASSERT_TRUE(client.sendBytes(request, buildDataRequest(request, position, count)));
    const uint32_t before = dataDatagrams;
    ASSERT_TRUE(waitOnGroup(0, true));
    const std::vector<uint8_t> reply = client.receiveAnyMessage();
    drainGroup();
    ASSERT_EQ(reply.size(), DataReplyHeader + count);
    EXPECT_EQ(reply[1], MsgData);
    EXPECT_EQ(readLe64(reply.data() + 4), position);
    between.push_back(dataDatagrams - before);
    ASSERT_LT(dataDatagrams, Datagrams - 2 * DatagramsBeforeEachRequest) << "the pass ended too soon";
  }
  server.executeCommand(StopMulticast);
  std::vector<uint32_t> sorted = between;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LT(sorted[Requests / 2], MostDatagramsToAReply)
      << "datagrams between request and reply: " << ::testing::PrintToString(between);
}

INSTANTIATE_TEST_SUITE_P(Replies, PacedPassDataRequest,
                         ::testing::Values(PacedReplyCase{"Short", 100},
                                           PacedReplyCase{"EightThousandBytes", 8000},
                                           PacedReplyCase{"Largest", MaxDataRequest}),
                         [](const ::testing::TestParamInfo<PacedReplyCase>& each) {
                           return each.param.name;
                         });

}  // namespace
}  // namespace brantis

namespace brantis {
namespace {

// Pause and resume act only on a state they change, and each change is reported once: a
// front-end's second press, or a press with no multicast, must not repeat a notification.
TEST_F(MulticastServerTest, PauseAndResumeReportOnlyTheChangesTheyMake) {
  EXPECT_FALSE(server.pause());
  EXPECT_FALSE(server.isPaused());
  EXPECT_FALSE(server.resume());
  configure();
  startServer();
  RawClient client(server.tcpPort.load());
  ASSERT_TRUE(client.authenticate("secret"));
  makeReady(client);
  server.executeCommand(StartMulticast);
  ASSERT_TRUE(server.waitForCode(MulticastStarted));
  EXPECT_TRUE(server.pause());
  EXPECT_FALSE(server.pause());
  EXPECT_TRUE(server.isPaused());
  EXPECT_EQ(server.countOf(MulticastPaused), 1u);
  EXPECT_TRUE(server.resume());
  EXPECT_FALSE(server.resume());
  EXPECT_FALSE(server.isPaused());
  EXPECT_EQ(server.countOf(MulticastResumed), 1u);
  // A pause left over from a stopped multicast is cleared without a resume being reported.
  EXPECT_TRUE(server.pause());
  server.executeCommand(StopMulticast);
  EXPECT_TRUE(server.resume());
  EXPECT_FALSE(server.isPaused());
  EXPECT_EQ(server.countOf(MulticastPaused), 2u);
  EXPECT_EQ(server.countOf(MulticastResumed), 1u);
}

// Reading progress must never move what the multicast sends unless the reader asks for a
// rescan: the stream stays where it was, or closed, with the total found either way.
TEST_F(MulticastServerTest, AProgressSnapshotMovesTheStreamOnlyOnAPlainScan) {
  constexpr size_t ImageBytes = 64 * 1024;
  constexpr uint64_t Sending = 5000;
  struct Case {
    ProgressScan scan;
    bool openBefore;
    uint64_t total;
    uint64_t position;
    bool openAfter;
  };
  const Case cases[] = {
      {ProgressScan::ScanKeepingPosition, false, ImageBytes, 0, false},
      {ProgressScan::ScanKeepingPosition, true, ImageBytes, Sending, true},
      {ProgressScan::Scan, true, ImageBytes, 0, true},
      {ProgressScan::None, true, ImageBytes, Sending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scan));
    if (!imageFolder.empty()) {
      std::filesystem::remove_all(imageFolder);
    }
    nameImage(ImageBytes);
    if (c.openBefore) {
      const ImageFileSet::Access hold(server.files);
      ASSERT_EQ(server.files.openFile(0), Result::Success);
      ASSERT_EQ(server.files.moveTo(Sending), Result::Success);
    }
    const MulticastProgress progress = server.progressSnapshot(c.scan);
    EXPECT_EQ(progress.total, c.total);
    EXPECT_EQ(progress.position, c.position);
    EXPECT_EQ(progress.readyCount, 0u);
    EXPECT_FALSE(progress.paused);
    const ImageFileSet::Access hold(server.files);
    EXPECT_EQ(server.files.isOpen(), c.openAfter);
    EXPECT_EQ(server.files.tell(), c.position);
  }
}

TEST_F(MulticastServerTest, TheImageSummaryNamesTheSetAndWhatWasFoundUnderIt) {
  char16_t name[64];
  ImageSummary summary = server.imageSummary(name, 64);
  EXPECT_FALSE(summary.named);
  EXPECT_EQ(name[0], u'\0');
  EXPECT_FALSE(server.hasImageName());

  nameImage(4096);
  summary = server.imageSummary(name, 64);
  EXPECT_TRUE(server.hasImageName());
  EXPECT_TRUE(summary.named);
  EXPECT_EQ(summary.fileCount, 1u);
  EXPECT_EQ(summary.totalSize, 4096u);
  {
    const ImageFileSet::Access hold(server.files);
    EXPECT_EQ(std::u16string(name), std::u16string(server.files.baseName()).substr(0, 63));
  }
  char16_t* current = server.copyImageFileName();
  ASSERT_NE(current, nullptr);
  const std::string image = imageFolder + "/disk.zev";
  EXPECT_EQ(std::u16string(current), std::u16string(image.begin(), image.end()));
  release(current);

  const std::u16string missing = u"/nonexistent-brantis-folder/none";
  EXPECT_EQ(server.setImageFileName(missing.c_str(), true), Result::Success);
  summary = server.imageSummary(name, 64);
  EXPECT_TRUE(summary.named);
  EXPECT_EQ(summary.fileCount, 0u);
  EXPECT_EQ(summary.totalSize, 0u);
  EXPECT_EQ(std::u16string(name), missing);
}

}  // namespace
}  // namespace brantis
