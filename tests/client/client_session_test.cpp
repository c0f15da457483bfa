// Whole sessions in one process: the receiver against the real server on loopback (a unicast
// group at 127.0.0.1, so no namespace is needed), restoring and validating an image stored as
// two files, with lost datagrams, a slow writer and a stopped multicast; and against small
// fake servers that misbehave, each failure with its own exit status.
#include "client/client_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/resolver_datagrams.h"
#include "server/auth_throttle.h"
#include "server/client_events.h"
#include "server/log.h"
#include "session/session_core.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;

// Safety net for every wait: never reached unless something is broken.
constexpr uint32_t WaitBoundMs = 20000;
// Leaves 1464 image bytes in a datagram, as the data header takes 8.
constexpr uint32_t PacketSize = 1472;

// Polls in 5 ms steps, at most 4000 of them, and counts the sleeps rather than the time the
// condition itself takes. The condition is tested before the first sleep, so one that already
// holds costs no wait, and once more after the last.
bool waitUntil(const std::function<bool()>& condition) {
  for (uint32_t waited = 0; waited < WaitBoundMs; waited += 5) {
    if (condition()) {
      return true;
    }
    sleepMilliseconds(5);
  }
  return condition();
}

// Copies the terminator along with the text. The copy is handed to one of the server's text fields
// and is not released here.
char* newText(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(allocate(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

using SessionServer = test_support::StateRecordingServer;

// A file that cannot be opened reads as empty, so a missing target and an empty one look alike to
// the caller.
Bytes readFile(const std::string& path) {
  Bytes contents;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return contents;
  }
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    contents.insert(contents.end(), buffer, buffer + got);
  }
  fclose(file);
  return contents;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure is
// recorded for the test but ends only this function, and the caller goes on.
void writeFile(const std::string& path, const uint8_t* bytes, size_t count) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(bytes, 1, count, file), count);
  fclose(file);
}

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X characters, hence a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brantis-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    targetPath = folder + "/target.img";
  }

  void TearDown() override {
    server.executeCommand(StopMulticast);
    server.executeCommand(StopServer);
    for (const std::string& name :
         {std::string("/disk.img"), std::string("/disk.1"), std::string("/target.img")}) {
      unlink((folder + name).c_str());
    }
    rmdir(folder.c_str());
  }

  // The image as the server keeps it: a first file and one continuation file.
  void serveImage(size_t size, const char* password = "pass word", uint32_t packetSize = PacketSize) {
    std::mt19937 random(static_cast<uint32_t>(size));
    image.resize(size);
    for (uint8_t& byte : image) {
      byte = static_cast<uint8_t>(random());
    }
    const size_t firstPart = size / 3;
    writeFile(folder + "/disk.img", image.data(), firstPart);
    writeFile(folder + "/disk.1", image.data() + firstPart, size - firstPart);
    const std::string first = folder + "/disk.img";
    const std::u16string name(first.begin(), first.end());
    {
      const ImageFileSet::Access hold(server.files);
      ASSERT_EQ(server.files.setFileName(name.c_str()), Result::Success);
    }
    server.sessionName = newText("Lab Session");
    server.password = newText(password);
    server.multicastAddressText = newText("127.0.0.1");
    server.packetSize = packetSize;
    server.autoStartClients = 1;
    server.resolverPort = 0;
    startServing();
  }

  // Starts the server (again) and learns its resolver's port.
  void startServing() {
    const auto starts = [&] {
      const std::vector<int32_t> codes = server.codes();
      return std::count(codes.begin(), codes.end(), ServerStarted);
    };
    const auto startsBefore = starts();
    resolverPort = 0;
    server.executeCommand(StartServer);
    ASSERT_TRUE(waitUntil([&] { return starts() > startsBefore; }));
    // The resolver binds a port of the system's choosing; read it from its socket.
    ASSERT_TRUE(waitUntil([&] {
      const Socket socket = server.resolver.resolverSocket.load();
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      if (socket == InvalidSocket || getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return false;
      }
      resolverPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
      return resolverPort != 0;
    }));
  }

  // Call this after serveImage, which fills in resolverPort. The settings hold bare pointers to
  // targetPath and the password, so both must stay alive and unchanged until the session has
  // ended.
  ClientSettings clientSettings(const char* password = "pass word") {
    ClientSettings settings;
    // The server calls itself "Lab Session", so the tests also depend on the look-up ignoring
    // case.
    settings.sessionName = "lab session";
    settings.password = password;
    settings.program = "session test";
    settings.target = targetPath.c_str();
    settings.serverAddress = htonl(INADDR_LOOPBACK);
    settings.resolverPort = resolverPort;
    settings.timeoutMs = 5000;
    settings.busyTimeoutMs = 5000;
    settings.messages = &ClientSessionTest::collect;
    settings.messageContext = this;
    return settings;
  }

  // The settings take a plain function pointer, so this is static and finds the fixture through
  // the context. The lock lets messages arrive on a thread other than the one that reads them.
  static void collect(void* context, MessageKind, const char* text) {
    auto* test = static_cast<ClientSessionTest*>(context);
    std::lock_guard<std::mutex> hold(test->messagesLock);
    test->messages += text;
    test->messages += '\n';
  }

  // Returns a copy made under the lock, so the caller can search it while further messages are
  // added.
  std::string said() {
    std::lock_guard<std::mutex> hold(messagesLock);
    return messages;
  }

  SessionServer server;
  std::string folder;
  std::string targetPath;
  Bytes image;
  uint16_t resolverPort = 0;
  std::mutex messagesLock;
  std::string messages;
};

// 3000017 bytes make 2049 full datagrams of 1464 bytes and one of 281, so the short last datagram
// is covered as well.
TEST_F(ClientSessionTest, RestoresTheImageFromBothFiles) {
  serveImage(3 * 1000 * 1000 + 17);
  SessionReport report;
  // Asserted rather than expected: after a failed session the checks below would only repeat the
  // failure. The client's own messages are printed as the explanation.
  ASSERT_EQ(runClientSession(clientSettings(), &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  EXPECT_TRUE(report.multicastFinished);
  EXPECT_EQ(report.multicastResult, 0u);
  EXPECT_EQ(report.imageSize, image.size());
  EXPECT_EQ(report.heldBytes, image.size());
  EXPECT_EQ(report.packetSize, PacketSize);
  EXPECT_EQ(report.counts.foreign, 0u);
}

TEST_F(ClientSessionTest, RecastsWhatItLost) {
  serveImage(2 * 1000 * 1000);
  ClientSettings settings = clientSettings();
  settings.dropFraction = 0.2;
  // A fixed seed makes the simulated losses repeatable.
  settings.dropSeed = 7;
  SessionReport report;
  ASSERT_EQ(runClientSession(settings, &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  // Guards the test itself: without a dropped datagram, a correct copy would say nothing about
  // recasts.
  EXPECT_GT(report.counts.dropped, 0u);
  EXPECT_GT(report.lost, 0u);
  EXPECT_GT(report.recast, 0u);
}

// A loss far larger than one round of recast requests is repaired in rounds at the end of
// the first pass, not by a pass for every hole that one round could not name.
TEST_F(ClientSessionTest, ALossLargerThanARoundIsRepairedInRoundsAtThePassEnd) {
  // The image takes 1367 datagrams, and a fifth of them is about 273, far more than the 16 recasts
  // one round may ask for.
  serveImage(2 * 1000 * 1000);
  ClientSettings settings = clientSettings();
  settings.dropFraction = 0.2;
  settings.dropSeed = 11;
  settings.recastsPerRound = 16;
  SessionReport report;
  ASSERT_EQ(runClientSession(settings, &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  // More than 64 losses cannot be named in four rounds of 16, so at least a fifth round is needed.
  EXPECT_GT(report.lost, 4u * settings.recastsPerRound);
  // Shows that the rounds did the repair and the client did not fall back on its connection.
  EXPECT_EQ(report.tcpBytes, 0u);
  // Announcements and ends of pass, repeats included: a few for one pass, hundreds for a
  // pass per hole.
  const uint64_t markers =
      report.counts.datagrams - report.counts.dataDatagrams - report.counts.foreign - report.counts.ignored;
  EXPECT_LT(markers, 20u);
}

// A client that gets back less than half of a round is narrower than the stream: it asks for
// no more recasts and fetches the rest over its connection.
TEST_F(ClientSessionTest, AClientLosingMostOfTheStreamFetchesTheRestOverTheConnection) {
  serveImage(2 * 1000 * 1000);
  ClientSettings settings = clientSettings();
  settings.dropFraction = 0.7;
  settings.dropSeed = 5;
  SessionReport report;
  ASSERT_EQ(runClientSession(settings, &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  // The least the connection must have carried: 500000 of the 2000000 bytes.
  EXPECT_GT(report.tcpBytes, image.size() / 4);
  // One round of recasts, not the dozens a client losing 70 % of them would need.
  const uint64_t datagrams = (image.size() + PacketSize - 9) / (PacketSize - 8);
  // The division rounds up: (2000000 + 1463) / 1464 = 1367, the number of datagrams that make up
  // the image.
  EXPECT_LE(report.lost, datagrams);
  EXPECT_NE(said().find("asking for no more recasts"), std::string::npos) << said();
}

TEST_F(ClientSessionTest, ASlowWriterReportsBusyAndStillGetsEverything) {
  serveImage(1000 * 1000);
  ClientSettings settings = clientSettings();
  // The image takes 684 datagrams, far more than the ring has entries, so the delayed writer
  // cannot simply let the whole image queue up and the client has to report that it is busy.
  settings.ringEntries = 64;
  settings.writeDelayUs = 300;
  SessionReport report;
  ASSERT_EQ(runClientSession(settings, &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  EXPECT_GT(report.counts.busyReports, 0u);
}

// From one image byte a datagram to the largest UDP payload: below 28 bytes the announcement,
// and below 16 the end of a pass, are longer than the data datagrams.
class PacketSizeSessionTest : public ClientSessionTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PacketSizeSessionTest, RestoresTheImage) {
  const uint32_t packetSize = GetParam();
  // At packet size 9 this is 1, the smallest payload that still carries image data.
  const size_t payload = packetSize - 8;
  // At least 50 datagrams and at least 3000 bytes, plus half a payload so that the last datagram
  // is normally not full. Payload 12 gives 3000 + 6 = 3006 bytes, payload 1464 gives 73200 + 732 =
  // 73932, and payload 1 gives 3000.
  serveImage((payload * 50 < 3000 ? 3000 : payload * 50) + payload / 2, "pass word", packetSize);
  ClientSettings settings = clientSettings();
  // A marker that never arrives whole stalls the session: end it rather than wait for ever.
  settings.stallTimeoutMs = WaitBoundMs;
  SessionReport report;
  ASSERT_EQ(runClientSession(settings, &report), ExitSuccess) << said();
  EXPECT_EQ(readFile(targetPath), image);
  EXPECT_EQ(report.packetSize, packetSize);
  EXPECT_EQ(report.tcpBytes, 0u) << "the multicast brought everything";
}

// 27 and 28 lie on either side of the announcement's length, 20 lies between the two marker
// lengths, and 9 is shorter than both markers.
INSTANTIATE_TEST_SUITE_P(Sizes, PacketSizeSessionTest, ::testing::Values(9u, 20u, 27u, 28u, 1472u, 65507u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           // Names each instance after its packet size instead of its index, so a
                           // failing size can be read from the test's name.
                           return std::to_string(param.param);
                         });

TEST_F(ClientSessionTest, ValidatesTargetAgainstTheImage) {
  serveImage(500 * 1000);
  const struct {
    const char* name;
    size_t size;
    size_t changed;  // position of a changed byte, or SIZE_MAX
    ExitStatus status;
  } cases[] = {
      {"an identical copy", 500 * 1000, SIZE_MAX, ExitSuccess},
      {"one byte changed", 500 * 1000, 123457, ExitMismatch},
      {"a shorter file", 499 * 1000, SIZE_MAX, ExitMismatch},
  };
  // One server serves the cases in turn, so each validation is a session of its own against the
  // same image.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.size));
    if (c.changed != SIZE_MAX) {
      // Flipping a bit changes the byte whatever value the random image has there, which storing a
      // fixed value would not ensure.
      copy[c.changed] ^= 0x40;
    }
    writeFile(targetPath, copy.data(), copy.size());
    ClientSettings settings = clientSettings();
    settings.mode = TargetMode::Validate;
    SessionReport report;
    EXPECT_EQ(runClientSession(settings, &report), c.status) << said();
    if (c.changed != SIZE_MAX) {
      // The count and the position are both exact, so a report for a whole block that differs
      // would fail here.
      EXPECT_EQ(report.mismatchedBytes, 1u);
      EXPECT_EQ(report.firstMismatch, c.changed);
    }
    // Validate never writes.
    EXPECT_EQ(readFile(targetPath), copy);
    // The client can return before the server has wound up its multicast. The next case must not
    // meet the old one still running.
    ASSERT_TRUE(waitUntil([&] { return !server.isMulticastRunning(); }));
  }
}

// The server answers a wrong password and an address it holds back after failed attempts
// with the same refusal, so the client's message names both, whichever it was.
TEST_F(ClientSessionTest, ARefusalSaysWhatItCanMean) {
  struct Case {
    const char* name;
    const char* password;
    uint32_t failuresBefore;  // wrong digests the server is told of from loopback before it
  } cases[] = {
      {"a wrong password", "wrong", 0},
      {"the right password from a held-back address", "pass word", 12},
  };
  serveImage(10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The throttle is the session thread's own: touched only while the server is stopped.
    server.executeCommand(StopServer);
    sockaddr_storage loopback{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&loopback);
    ipv4->sin_family = AF_INET;
    ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.authThrottle = AuthThrottle{};
    for (uint32_t failure = 0; failure < c.failuresBefore; ++failure) {
      server.authThrottle.noteFailure(peerKeyOf(loopback), readCounter());
    }
    startServing();
    {
      std::lock_guard<std::mutex> hold(messagesLock);
      messages.clear();
    }
    SessionReport report;
    EXPECT_EQ(runClientSession(clientSettings(c.password), &report), ExitRefused) << said();
    EXPECT_FALSE(report.transferStarted);
    EXPECT_NE(said().find("the server refused the authentication: wrong password, or this machine is held "
                          "back for a few seconds after failed attempts"),
              std::string::npos)
        << said();
    EXPECT_EQ(said().find("pass word"), std::string::npos);
  }
}

TEST_F(ClientSessionTest, AnUnknownSessionIsNotFound) {
  serveImage(10000);
  ClientSettings settings = clientSettings();
  settings.sessionName = "another session";
  settings.lookupTimeoutMs = 1000;
  SessionReport report;
  EXPECT_EQ(runClientSession(settings, &report), ExitNoSuchSession) << said();
}

TEST_F(ClientSessionTest, AStoppedMulticastEndsTheSessionWithoutFetchingTheRest) {
  serveImage(3 * 1000 * 1000);
  server.packetDelayTicks = 1000;  // 100 us a datagram: the image takes a while to send
  struct Pause {
    SessionServer* server;
    std::atomic<bool> paused{false};
  } pause{&server};
  ClientSettings settings = clientSettings();
  settings.progressIntervalMs = 5;
  settings.progressContext = &pause;
  // Holds the multicast as soon as the first data has arrived, so the stop comes mid-image.
  settings.progress = [](void* context, const ProgressSnapshot& progress) {
    auto* hold = static_cast<Pause*>(context);
    if (progress.heldBytes != 0 && !hold->paused.load()) {
      MulticasterPeer(hold->server->multicast).paused.store(true);
      hold->paused.store(true);
    }
  };
  SessionReport report;
  ExitStatus status = ExitFailure;
  std::thread client([&] { status = runClientSession(settings, &report); });
  const bool paused = waitUntil([&] { return pause.paused.load(); });
  server.executeCommand(StopMulticast);
  client.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(status, ExitMulticastFailed) << said();
  EXPECT_TRUE(report.multicastFinished);
  EXPECT_EQ(report.multicastResult, 1u);
  EXPECT_EQ(report.tcpBytes, 0u);
  EXPECT_LT(report.heldBytes, image.size());
}

// A server played by the test: it answers the look-up with its TCP port, accepts one
// connection and lets `script` do what it likes with it.
class FakeServer {
 public:
  // Both sockets are bound, and the listener is listening, before the thread starts.
  // resolverPort() is therefore valid at once, and a look-up or connection that comes early waits
  // in the socket.
  explicit FakeServer(std::function<void(int)> script) : script_(std::move(script)) {
    resolver_ = bound(SOCK_DGRAM);
    listener_ = bound(SOCK_STREAM);
    listen(listener_, 1);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the sockets are closed, because run() still uses them. The flag is
  // noticed within one 10 ms poll, but not inside a script: a script must end by itself once the
  // client has hung up.
  ~FakeServer() {
    stopping_.store(true);
    thread_.join();
    close(resolver_);
    close(listener_);
  }
  uint16_t resolverPort() const { return portOf(resolver_); }

 private:
  // The port in the zeroed address is 0, so the system picks a free one, and portOf() reads it
  // back.
  static int bound(int type) {
    const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return socket;
  }
  static uint16_t portOf(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void run() {
    // Counts poll rounds of up to 10 ms each, so the thread ends after about 20 s even if no
    // client connects.
    for (uint32_t waited = 0; waited < WaitBoundMs && !stopping_.load(); waited += 10) {
      pollfd entries[2] = {{resolver_, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (poll(entries, 2, 10) <= 0) {
        continue;
      }
      // Look-ups are answered for as long as no connection has been taken, so a client that
      // repeats its question gets another answer.
      if ((entries[0].revents & POLLIN) != 0) {
        uint8_t lookup[ResolverBufferSize];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        if (recvfrom(resolver_, lookup, sizeof(lookup), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
          uint8_t answer[ResolverAnswerLength];
          // The answer carries just the port of the listener, which is where the client then
          // connects.
          buildResolverAnswer(answer, portOf(listener_));
          sendto(resolver_, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
      }
      if ((entries[1].revents & POLLIN) != 0) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection >= 0) {
          // The connection is closed as soon as the script returns, so returning is how a script
          // hangs up. One that wants the client to act first has to keep reading.
          script_(connection);
          close(connection);
          // One connection for each fake server: after it the thread ends and look-ups are no
          // longer answered.
          return;
        }
      }
    }
  }

  std::function<void(int)> script_;
  int resolver_ = -1;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A client that looks the fake server's session up on loopback and restores to `target`.
ClientSettings fakeServerSettings(const FakeServer& fake, const std::string& target, uint32_t timeoutMs) {
  ClientSettings settings;
  settings.sessionName = "fake";
  // Only the pointer is kept, so the caller's string must outlive the settings; a temporary would
  // not do.
  settings.target = target.c_str();
  settings.serverAddress = htonl(INADDR_LOOPBACK);
  settings.resolverPort = fake.resolverPort();
  settings.timeoutMs = timeoutMs;
  return settings;
}

// Reads one client message (its length byte first); empty when none came in time.
Bytes readClientMessage(int connection) {
  uint8_t length = 0;
  pollfd entry{connection, POLLIN, 0};
  // The length counts its own byte, so 2 is the smallest value that leaves room for a message
  // type.
  if (poll(&entry, 1, static_cast<int>(WaitBoundMs)) <= 0 || recv(connection, &length, 1, 0) != 1 ||
      length < 2) {
    return {};
  }
  Bytes message(length);
  message[0] = length;
  size_t have = 1;
  // TCP may deliver a message in pieces, so the rest is gathered until the length is reached. The
  // wait bound applies to each piece and not to the whole message.
  while (have < length) {
    if (poll(&entry, 1, static_cast<int>(WaitBoundMs)) <= 0) {
      return {};
    }
    const ssize_t got = recv(connection, message.data() + have, length - have, 0);
    if (got <= 0) {
      return {};
    }
    have += static_cast<size_t>(got);
  }
  return message;
}

void sendBytes(int connection, const Bytes& bytes) {
  // Without MSG_NOSIGNAL, writing to a client that has already hung up would raise SIGPIPE and end
  // the test process. The result is ignored, as such a client is expected in some cases.
  send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A UDP port of 127.0.0.1 that nothing uses right now.
uint16_t freeUdpPort() {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing gives the port back, so that the client can bind it for the group.
  close(socket);
  return ntohs(address.sin_port);
}

Bytes sessionInformation(uint32_t packetSize, const char* address) {
  Bytes message(MaxSessionInformation);
  // The builder fills the buffer at its greatest size and returns the length used. That call runs
  // before resize, so the pointer it works on is still valid.
  message.resize(buildSessionInformation(message.data(), packetSize, freeUdpPort(), address));
  return message;
}

TEST(ClientSessionFakeServer, EachMisbehaviourEndsWithItsOwnStatus) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"hangs up after the request", [](int connection) { readClientMessage(connection); }, ExitServerGone},
      {"breaks the framing",
       [](int connection) {
         readClientMessage(connection);
         // A length of 0 is impossible, since the length counts itself. The client must give up
         // there and not skip ahead to the well-formed answer behind it.
         sendBytes(connection, {0, 0, 2, StatusAccepted});
         readClientMessage(connection);
       },
       ExitServerGone},
      {"has no such session",
       [](int connection) {
         readClientMessage(connection);
         sendBytes(connection, {2, StatusNoSuchSession});
       },
       ExitNoSuchSession},
      {"offers a packet size without room for data",
       [](int connection) {
         readClientMessage(connection);
         // 8 bytes are used up by the data header, which leaves 0 for the image.
         sendBytes(connection, sessionInformation(8, "127.0.0.1"));
         // Waits for the client to hang up. Returning at once would close the connection, and the
         // client might then report a lost server instead of the bad offer.
         readClientMessage(connection);
       },
       ExitFailure},
      {"offers a packet size above the largest UDP payload",
       [](int connection) {
         readClientMessage(connection);
         sendBytes(connection, sessionInformation(65508, "127.0.0.1"));
         readClientMessage(connection);
       },
       ExitFailure},
      {"offers a group that is no IPv4 address",
       [](int connection) {
         readClientMessage(connection);
         // A well-formed IPv6 group, so the refusal is about the address family and not about
         // unreadable text.
         sendBytes(connection, sessionInformation(PacketSize, "ff15::1234"));
         readClientMessage(connection);
       },
       ExitFailure},
      {"refuses the authentication",
       [](int connection) {
         readClientMessage(connection);
         sendBytes(connection, sessionInformation(PacketSize, "127.0.0.1"));
         readClientMessage(connection);  // acknowledge
         readClientMessage(connection);  // authenticate
         sendBytes(connection, {2, StatusRefused});
       },
       ExitRefused},
      {"never answers the size requests",
       [](int connection) {
         readClientMessage(connection);
         sendBytes(connection, sessionInformation(PacketSize, "127.0.0.1"));
         readClientMessage(connection);
         readClientMessage(connection);
         sendBytes(connection, {2, StatusAccepted});
         readClientMessage(connection);  // the first data request
         // Silent until the client gives up and hangs up.
         while (!readClientMessage(connection).empty()) {
         }
       },
       ExitServerGone},
  };
  char pattern[] = "/tmp/brantis-fake-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/target.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.script);
    ClientSettings settings = fakeServerSettings(fake, target, 2000);
    SessionReport report;
    EXPECT_EQ(runClientSession(settings, &report), c.status);
    // Each of these failures comes before the transfer, so none may claim to have started one.
    EXPECT_FALSE(report.transferStarted);
  }
  unlink(target.c_str());
  rmdir(pattern);
}

// How the played server behaves once it has a client past authentication.
struct Protocol {
  uint32_t readyRefusals = 0;        // Ready requests answered with 131 before one is taken
  Result result = Result::Complete;  // the Multicast finished result, sent once a Ready is taken
  bool dataUnavailable = false;      // after Multicast finished, every data request fails
  bool wrongPosition = false;        // after Multicast finished, replies name another position
  bool finishAtReady = false;        // Multicast finished goes out as soon as a Ready is taken
};

// Plays the server's side of the protocol from an image in memory: session information,
// authentication, data requests; Ready as the behaviour says; then Multicast finished without
// a single datagram, so everything has to come over the connection.
void playProtocol(int connection, const Bytes& image, const Protocol& protocol,
                  std::atomic<uint32_t>* readies) {
  // The play moves from waiting for a Ready, to Ready taken, to finished. The faults named in
  // Protocol for the time after Multicast finished depend on the last of these.
  bool readyTaken = false;
  bool finished = false;
  for (;;) {
    const Bytes message = readClientMessage(connection);
    if (message.empty()) {
      return;
    }
    switch (message[1]) {
      case MsgSessionInfoRequest:
        sendBytes(connection, sessionInformation(PacketSize, "127.0.0.1"));
        break;
      case MsgAuthenticate:
        sendBytes(connection, {2, StatusAccepted});
        break;
      case MsgReady:
        // fetch_add returns the count before this Ready. With two refusals, the Readies that see 0
        // and 1 are turned away and the one that sees 2 is taken, which leaves the counter at 3.
        if (readies->fetch_add(1) < protocol.readyRefusals) {
          sendBytes(connection, {2, StatusMulticastInProgress});
        } else {
          // A Ready that is taken gets no answer of its own; only a refusal is answered.
          readyTaken = true;
        }
        if (readyTaken && protocol.finishAtReady && !finished) {
          Bytes done(6);
          buildMulticastFinished(done.data(), protocol.result);
          sendBytes(connection, done);
          finished = true;
        }
        break;
      case MsgDataRequest: {
        // After the length and type bytes, a request holds an 8-byte position at offset 2 and a
        // 2-byte count at offset 10, both little-endian.
        const uint64_t position = readLe64(message.data() + 2);
        const uint16_t count = readLe16(message.data() + 10);
        // The position is tested first, so the subtraction cannot wrap below zero. Comparing with
        // what is left also avoids the overflow that position + count could have. These refusals
        // matter to an honest client too: the session information names no image size, so requests
        // have to find it out.
        if ((finished && protocol.dataUnavailable) || position >= image.size() ||
            count > image.size() - position) {
          sendBytes(connection, {2, StatusDataUnavailable});
        } else {
          Bytes reply(DataReplyHeader + count);
          // The bytes are the right ones and just the position is off by one, so the client can
          // detect the fault only by comparing positions.
          buildDataReplyHeader(reply.data(), finished && protocol.wrongPosition ? position + 1 : position,
                               count);
          std::memcpy(reply.data() + DataReplyHeader, image.data() + position, count);
          sendBytes(connection, reply);
        }
        // Comes after the reply, so the request that first follows a taken Ready is still answered
        // normally. The faults for the time after the finish begin with the next request.
        if (readyTaken && !finished) {
          Bytes done(6);
          buildMulticastFinished(done.data(), protocol.result);
          sendBytes(connection, done);
          finished = true;
        }
        break;
      }
      // Messages such as the acknowledgement need no answer.
      default:
        break;
    }
  }
}

TEST(ClientSessionFakeServer, WhatTheMulticastDidNotBringComesOverTheConnection) {
  struct Case {
    const char* name;
    Protocol protocol;
    ExitStatus status;
    uint32_t readies;
  };
  const Case cases[] = {
      {"Ready refused twice while another multicast runs, then taken",
       {2, Result::Complete, false, false},
       ExitSuccess,
       3},
      {"the multicast failed and the rest cannot be had",
       {0, Result::ReadFailed, true, false},
       ExitMulticastFailed,
       1},
      {"the multicast ended and the rest cannot be had",
       {0, Result::Complete, true, false},
       ExitIncomplete,
       1},
      {"the multicast failed and the rest is not fetched although it could be",
       {0, Result::ReadFailed, false, false},
       ExitMulticastFailed,
       1},
      {"a data reply for another position", {0, Result::Complete, false, true}, ExitServerGone, 1},
  };
  Bytes image(100000);
  for (size_t index = 0; index < image.size(); ++index) {
    // 131 is odd, so any 256 neighbouring bytes have 256 different values, and data written a few
    // bytes out of place does not compare equal.
    image[index] = static_cast<uint8_t>(index * 131 + 7);
  }
  char pattern[] = "/tmp/brantis-fake-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/target.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fake server and therefore destroyed after it, when the thread that
    // counts in it has been joined.
    std::atomic<uint32_t> readies{0};
    FakeServer fake([&](int connection) { playProtocol(connection, image, c.protocol, &readies); });
    ClientSettings settings = fakeServerSettings(fake, target, 5000);
    // A refused Ready is tried again, and the first case needs two such waits within this limit.
    settings.busyTimeoutMs = 10000;
    SessionReport report;
    EXPECT_EQ(runClientSession(settings, &report), c.status);
    EXPECT_EQ(readies.load(), c.readies);
    EXPECT_TRUE(report.multicastFinished);
    EXPECT_EQ(report.multicastResult, codeOf(c.protocol.result));
    if (c.status == ExitSuccess) {
      EXPECT_EQ(readFile(target), image);
      // Exactly the image size: the requests made earlier to find that size are not part of this
      // count.
      EXPECT_EQ(report.tcpBytes, image.size());
    } else {
      EXPECT_LT(report.heldBytes, image.size());
    }
    if (c.protocol.result != Result::Complete) {
      // This includes the case where the server would have delivered the data, so the client must
      // decide by the multicast's result and not by a failed request.
      EXPECT_EQ(report.tcpBytes, 0u) << "nothing is fetched after a failed multicast";
    }
  }
  unlink(target.c_str());
  rmdir(pattern);
}

// The played multicast of the stall cases: its group is 127.0.0.1 on a port of its own, its
// datagrams carry 100 image bytes each.
constexpr uint32_t PlayedPacketSize = 108;
constexpr uint32_t PlayedPayload = PlayedPacketSize - DataHeaderSize;

// Answers the client's requests up to and including the one-byte request that follows its
// Ready; false when the client went away before.
bool playUntilReady(int connection, const Bytes& image, uint16_t groupPort) {
  bool ready = false;
  // The bound ends the play for a client that goes on talking but does not get ready.
  for (uint32_t messages = 0; messages < 1000; ++messages) {
    const Bytes message = readClientMessage(connection);
    if (message.empty()) {
      return false;
    }
    if (message[1] == MsgSessionInfoRequest) {
      Bytes information(MaxSessionInformation);
      information.resize(
          buildSessionInformation(information.data(), PlayedPacketSize, groupPort, "127.0.0.1"));
      sendBytes(connection, information);
    } else if (message[1] == MsgAuthenticate) {
      sendBytes(connection, {2, StatusAccepted});
    } else if (message[1] == MsgReady) {
      ready = true;
    } else if (message[1] == MsgDataRequest) {
      const uint64_t position = readLe64(message.data() + 2);
      const uint16_t count = readLe16(message.data() + 10);
      // Requests past the end are refused here as well, since the client searches for the image's
      // size before its Ready.
      if (position >= image.size() || count > image.size() - position) {
        sendBytes(connection, {2, StatusDataUnavailable});
      } else {
        Bytes reply(DataReplyHeader + count);
        buildDataReplyHeader(reply.data(), position, count);
        std::memcpy(reply.data() + DataReplyHeader, image.data() + position, count);
        sendBytes(connection, reply);
      }
      // Requests made before the Ready are answered in the same way but do not end the play.
      if (ready) {
        return true;
      }
    }
  }
  return false;
}

// Waits up to `milliseconds` for the client and drops what it says; true once it has hung up.
bool hangsUpWithin(int connection, int milliseconds) {
  // A false result does not mean that the time has passed: a message from the client ends the wait
  // at once. An orderly close and a receive error both count as hanging up.
  pollfd entry{connection, POLLIN, 0};
  if (poll(&entry, 1, milliseconds) <= 0) {
    return false;
  }
  uint8_t bytes[256];
  return recv(connection, bytes, sizeof(bytes), 0) <= 0;
}

// The server's side of the group, sending from 127.0.0.1 as the control connection's peer.
struct PlayedGroup {
  explicit PlayedGroup(uint16_t port) : socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~PlayedGroup() { close(socket); }
  void send(const Bytes& datagram) const {
    sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // Announces a pass over `length` bytes from `start`; the data datagrams and endPass() come after
  // it.
  void announce(uint64_t start, uint64_t length) const {
    Bytes datagram(AnnouncementSize);
    buildAnnouncement(datagram.data(), start, length, 2);
    send(datagram);
  }
  void endPass(uint64_t position) const {
    Bytes datagram(PassEndSize);
    buildPassEnd(datagram.data(), position);
    send(datagram);
  }
  // Sends one full payload, so the image must be a whole number of payloads and index must lie
  // inside it. Index 3 carries position 300 and the bytes 300 to 399.
  void data(const Bytes& image, uint64_t index) const {
    Bytes datagram(PlayedPacketSize);
    writeDataHeader(datagram.data(), index * PlayedPayload);
    std::memcpy(datagram.data() + DataHeaderSize, image.data() + index * PlayedPayload, PlayedPayload);
    send(datagram);
  }

  int socket;
  sockaddr_in to{};
};

// Repeats a marker every 100 ms, as a server does while another client owes its
// acknowledgement, until the client hangs up.
void repeatUntilHungUp(int connection, const std::function<void()>& marker) {
  // At most 200 rounds, about 20 s. A message from the client cuts a round short, and the next
  // marker then goes out early.
  for (uint32_t round = 0; round < WaitBoundMs / 100; ++round) {
    marker();
    if (hangsUpWithin(connection, 100)) {
      return;
    }
  }
}

void collectInto(void* context, MessageKind, const char* text) {
  *static_cast<std::string*>(context) += std::string(text) + "\n";
}

// With a stall limit the client gives up on a multicast that no longer goes on, saying what it
// waited for; data that keeps coming, however slowly, is no stall.
TEST(ClientSessionFakeServer, WithAStallLimitAStalledMulticastEndsTheSession) {
  // 20 datagrams of 100 bytes make an image of 2000 bytes with no short last datagram, as
  // PlayedGroup::data() needs.
  constexpr uint64_t Datagrams = 20;
  const Bytes image = [] {
    Bytes bytes(Datagrams * PlayedPayload);
    for (size_t index = 0; index < bytes.size(); ++index) {
      bytes[index] = static_cast<uint8_t>(index * 37 + 1);
    }
    return bytes;
  }();
  using Script = std::function<void(int connection, const PlayedGroup& group)>;
  struct Case {
    const char* name;
    Script multicast;
    ExitStatus status;
    const char* said;
  };
  const Case cases[] = {
      {"announces once and goes silent",
       [&](int connection, const PlayedGroup& group) {
         group.announce(0, image.size());
         readClientMessage(connection);  // acknowledge
         // Silent but still connected: if the script returned, the connection would close and the
         // client would see a lost server instead of a stall.
         while (!readClientMessage(connection).empty()) {
         }
       },
       ExitTimedOut, "for 1 s while waiting for the pass to go on"},
      {"repeats the announcement while another client owes its acknowledgement",
       [&](int connection, const PlayedGroup& group) {
         // Markers keep arriving here, yet the session has to time out: a repeated announcement
         // must not restart the stall limit.
         repeatUntilHungUp(connection, [&] { group.announce(0, image.size()); });
       },
       ExitTimedOut, "for 1 s while waiting for the pass to go on"},
      {"sends half the pass and goes silent",
       [&](int connection, const PlayedGroup& group) {
         group.announce(0, image.size());
         // Sends 10 of the 20 datagrams. The limit then has to run from the last data and not from
         // the start of the pass.
         for (uint64_t index = 0; index < Datagrams / 2; ++index) {
           group.data(image, index);
         }
         while (!readClientMessage(connection).empty()) {
         }
       },
       ExitTimedOut, "for 1 s while waiting for the pass to go on"},
      {"ends the pass and repeats its end while another client owes its acknowledgement",
       [&](int connection, const PlayedGroup& group) {
         // The client has the whole image here but is not told that the multicast has finished, so
         // it goes on waiting, now for another pass.
         group.announce(0, image.size());
         for (uint64_t index = 0; index < Datagrams; ++index) {
           group.data(image, index);
         }
         repeatUntilHungUp(connection, [&] { group.endPass(image.size()); });
       },
       ExitTimedOut, "for 1 s while waiting for the next pass"},
      {"sends slowly but steadily, for longer than the limit",
       [&](int connection, const PlayedGroup& group) {
         group.announce(0, image.size());
         for (uint64_t index = 0; index < Datagrams; ++index) {
           // Waits 150 ms before each datagram, well under the limit of 1 s, while the 20 together
           // take about 3 s. A limit on the whole pass would fail this case.
           if (hangsUpWithin(connection, 150)) {
             return;
           }
           group.data(image, index);
         }
         // The end of the pass goes out on the group and the finish on the connection. Both are
         // repeated until the client, satisfied, hangs up.
         repeatUntilHungUp(connection, [&] {
           group.endPass(image.size());
           Bytes done(6);
           buildMulticastFinished(done.data(), Result::Complete);
           sendBytes(connection, done);
         });
       },
       ExitSuccess, ""},
  };
  char pattern[] = "/tmp/brantis-fake-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/target.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port for each case, so datagrams left over from one case do not reach the client of the
    // next.
    const uint16_t groupPort = freeUdpPort();
    FakeServer fake([&](int connection) {
      const PlayedGroup group(groupPort);
      // When the client leaves during the preparation, the script just returns and the status
      // check below reports it.
      if (playUntilReady(connection, image, groupPort)) {
        c.multicast(connection, group);
      }
    });
    std::string messages;
    ClientSettings settings = fakeServerSettings(fake, target, 5000);
    // This is the "1 s" that the expected messages name, so the two have to change together.
    settings.stallTimeoutMs = 1000;
    settings.messages = &collectInto;
    settings.messageContext = &messages;
    SessionReport report;
    EXPECT_EQ(runClientSession(settings, &report), c.status) << messages;
    EXPECT_NE(messages.find(c.said), std::string::npos) << messages;
    if (c.status == ExitSuccess) {
      EXPECT_EQ(readFile(target), image);
      // The slow data came by multicast alone; the client did not lose patience and fetch it over
      // the connection.
      EXPECT_EQ(report.tcpBytes, 0u);
    }
  }
  unlink(target.c_str());
  rmdir(pattern);
}

// With nothing to transfer, the copy cannot be short, so the status depends on the result alone. A
// stop is harmless then, but a changed image fails the session even though no byte is missing.
TEST(ClientSessionFakeServer, ACopyThatLooksCompleteFailsWhenTheImageChangedOnTheServer) {
  struct Case {
    const char* name;
    Result result;
    ExitStatus status;
  };
  // An empty image: the copy is complete before the multicast ends, whatever its result says.
  const Case cases[] = {
      {"the multicast ended", Result::Complete, ExitSuccess},
      {"the multicast was stopped", Result::StoppedOrAlone, ExitSuccess},
      {"a file of the image changed while it was sent", Result::ImageChanged, ExitMulticastFailed},
  };
  char pattern[] = "/tmp/brantis-fake-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string target = std::string(pattern) + "/target.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> readies{0};
    Protocol protocol;
    protocol.result = c.result;
    // Sends the result as soon as the Ready is taken, without waiting for a data request to
    // follow.
    protocol.finishAtReady = true;
    // The empty image refuses each data request, as any position is at or past its end. The
    // temporary lives until playProtocol returns, which covers its use there.
    FakeServer fake([&](int connection) { playProtocol(connection, Bytes(), protocol, &readies); });
    ClientSettings settings = fakeServerSettings(fake, target, 5000);
    SessionReport report;
    EXPECT_EQ(runClientSession(settings, &report), c.status);
    // The server's own result is reported even when the session counts as a success, as after the
    // stop.
    EXPECT_EQ(report.multicastResult, codeOf(c.result));
  }
  unlink(target.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace brantis
