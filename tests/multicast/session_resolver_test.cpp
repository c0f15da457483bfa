#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "multicast/room_registry.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/resolver_datagrams.h"
#include "server/log.h"
#include "session/session_core.h"

namespace brantis {
namespace {

class ResolverServer : public SessionCore {
 public:
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

// Collects every log line as UTF-8 text (the resolver's lines are ASCII).
class LogCapture {
 public:
  LogCapture() { installLogSink(&LogCapture::sink, this); }
  // Takes the sink out before the members go, as it holds a pointer to this object.
  ~LogCapture() { installLogSink(nullptr, nullptr); }

  // Returns a copy made under the lock, so a caller can walk through it while another thread logs.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

  // Bounded: about two seconds.
  bool waitForLineEndingWith(const std::string& ending) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      for (const std::string& line : lines()) {
        // The size check comes first, or the subtraction would wrap for a line shorter than the
        // ending. Whatever stands before the ending is ignored.
        if (line.size() >= ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
          return true;
        }
      }
      sleepMilliseconds(10);
    }
    return false;
  }

 private:
  static void sink(void* context, char16_t* line) {
    auto* capture = static_cast<LogCapture*>(context);
    std::string text;
    for (const char16_t* unit = line; *unit != 0; ++unit) {
      text.push_back(static_cast<char>(*unit));
    }
    // The sink owns the line it is handed, so it releases it once the text is copied.
    release(line);
    std::lock_guard<std::mutex> hold(capture->mutex_);
    capture->lines_.push_back(text);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A UDP port that nothing is bound to right now, found by letting the system choose one.
uint16_t freeUdpPort() {
  const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  const int zero = 0;
  // With IPV6_V6ONLY off the socket covers IPv4 too, so the port found is free for both.
  setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The zeroed address means any interface and port 0, which asks the system to choose;
  // getsockname then tells which port it chose.
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin6_port);
}

char* newText(const char* text) {
  // Comes from allocate because the text becomes the server's sessionName, which is given back
  // with release. The extra byte is for the terminator.
  auto* copy = static_cast<char*>(allocate(strlen(text) + 1));
  strcpy(copy, text);
  return copy;
}

// The name follows two zero bytes and has no terminator: "session" makes a datagram of 9 bytes.
std::vector<uint8_t> lookupFor(const std::string& name) {
  std::vector<uint8_t> datagram(2 + name.size(), 0);
  for (size_t index = 0; index < name.size(); ++index) {
    datagram[2 + index] = static_cast<uint8_t>(name[index]);
  }
  return datagram;
}

class SessionResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.resolverPort = freeUdpPort();
    server_.sessionName = newText("session");
    // Four different bytes, wider than a real port, so that a swapped or dropped byte shows in the
    // answer.
    server_.tcpPort = 0x12345678;
    // Set by hand, since no listener runs here to open the session for connections.
    server_.resolver.sessionAccepting = true;
    client_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client_, 0);
    resolver_.sin_family = AF_INET;
    resolver_.sin_port = htons(static_cast<uint16_t>(server_.resolverPort));
    resolver_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }

  void TearDown() override {
    // Also runs after tests that have stopped the resolver themselves; a further stop must do no
    // harm.
    server_.stopResolver();
    close(client_);
  }

  void send(const std::vector<uint8_t>& datagram) {
    // An empty vector is sent as a datagram of zero bytes, which UDP allows.
    ASSERT_EQ(sendto(client_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&resolver_),
                     sizeof resolver_),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram that arrives within the time-out, or an empty vector.
  std::vector<uint8_t> receive(int timeoutMs) {
    pollfd entry{client_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1) {
      return {};
    }
    std::vector<uint8_t> datagram(1024);
    const ssize_t received = recv(client_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    // An error becomes an empty vector, the same result as a time-out.
    datagram.resize(received > 0 ? static_cast<size_t>(received) : 0);
    return datagram;
  }

  bool nothingMoreQueued() {
    uint8_t byte;
    // EAGAIN tells an empty queue from any other socket error.
    return recv(client_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // Starts the resolver and waits (bounded) until it answers a valid look-up.
  void startServing() {
    ASSERT_TRUE(server_.startResolver());
    // A successful start does not mean the port is bound yet: the thread binds it later, and
    // look-ups sent before then get no answer. Hence up to 50 attempts, 100 ms each.
    for (int attempt = 0; attempt < 50; ++attempt) {
      send(lookupFor("session"));
      if (!receive(100).empty()) {
        // Answers to earlier attempts may still come in; let them, then drop them.
        while (!receive(50).empty()) {
        }
        return;
      }
    }
    FAIL() << "the resolver never answered";
  }

  // For 0x12345678 the last four bytes are 78 56 34 12. The port is read at the call, so it
  // follows a change made by a test.
  std::vector<uint8_t> expectedAnswer() const {
    const uint32_t port = server_.tcpPort.load();
    return {0,
            0,
            0,
            0,
            static_cast<uint8_t>(port),
            static_cast<uint8_t>(port >> 8),
            static_cast<uint8_t>(port >> 16),
            static_cast<uint8_t>(port >> 24)};
  }

  // Declared before the server, so it is built first and destroyed last, and lines logged while
  // the server is torn down still find their sink.
  LogCapture log_;
  ResolverServer server_;
  int client_ = -1;
  sockaddr_in resolver_{};
};

TEST_F(SessionResolverTest, AnswersMatchingLookupsWithTheTcpPortLittleEndian) {
  startServing();
  std::vector<uint8_t> withTrailingBytes = lookupFor("session");
  // The name ends at the first zero byte, and what follows it does not count.
  withTrailingBytes.insert(withTrailingBytes.end(), {0, 'x', 'y', 0xFF});
  const std::vector<std::vector<uint8_t>> matching = {
      lookupFor("session"),
      lookupFor("SESSION"),
      lookupFor("SeSsIoN"),
      withTrailingBytes,
  };
  for (const std::vector<uint8_t>& lookup : matching) {
    send(lookup);
    EXPECT_EQ(receive(2000), expectedAnswer());
    EXPECT_TRUE(nothingMoreQueued());
  }
}

// A session that does not take connections yet (its listener still opening) or any more is
// not announced: the client repeats its look-up and finds a port that is listened on.
TEST_F(SessionResolverTest, AnswersOnlyWhileTheSessionTakesConnections) {
  // The resolver has answered once by now, so the silence below comes from the flag and not from a
  // slow start.
  startServing();
  server_.resolver.sessionAccepting = false;
  send(lookupFor("session"));
  EXPECT_TRUE(receive(200).empty());
  server_.resolver.sessionAccepting = true;
  send(lookupFor("session"));
  EXPECT_EQ(receive(2000), expectedAnswer());
}

TEST_F(SessionResolverTest, ReadsTheTcpPortAtTheMomentOfTheLookup) {
  startServing();
  server_.tcpPort = 40001;
  send(lookupFor("session"));
  // 40001 is 0x9C41, sent as 41 9C 00 00; the running resolver picks it up without a restart.
  EXPECT_EQ(receive(2000), (std::vector<uint8_t>{0, 0, 0, 0, 0x41, 0x9C, 0, 0}));
}

TEST_F(SessionResolverTest, IgnoresMalformedAndForeignLookupsAndKeepsServing) {
  startServing();
  // Both long datagrams carry the right name followed by zeros, so their length alone makes the
  // resolver ignore them.
  std::vector<uint8_t> exactly512 = lookupFor("session");
  exactly512.resize(512, 0);
  std::vector<uint8_t> oversized = lookupFor("session");
  oversized.resize(1400, 0);
  const std::vector<std::vector<uint8_t>> ignored = {
      {1, 0, 's', 'e', 's', 's', 'i', 'o', 'n'},
      {0, 1, 's', 'e', 's', 's', 'i', 'o', 'n'},
      lookupFor("other"),
      lookupFor("sessio"),
      lookupFor("sessions"),
      lookupFor(""),
      {0},
      {},
      exactly512,
      oversized,
  };
  for (const std::vector<uint8_t>& lookup : ignored) {
    send(lookup);
    // The resolver takes datagrams in order: had the ignored one been answered, that answer
    // would be queued before the answer to the valid look-up that follows.
    send(lookupFor("session"));
    EXPECT_EQ(receive(2000), expectedAnswer()) << "after a datagram of " << lookup.size() << " bytes";
    EXPECT_TRUE(nothingMoreQueued()) << "a datagram of " << lookup.size() << " bytes was answered";
  }
  for (const std::string& line : log_.lines()) {
    // A receive of zero bytes means a closed connection on TCP, but here it is just the empty
    // datagram sent above and must not be logged as an end.
    EXPECT_EQ(line.find("disconnected"), std::string::npos) << line;
  }
}

// The stop is the resolver's own doing, not a failure: the thread ends without a line.
TEST_F(SessionResolverTest, StopsWithoutALogLine) {
  startServing();
  server_.stopResolver();
  EXPECT_FALSE(server_.resolver.resolverThread.isRunning());
  EXPECT_EQ(server_.resolver.resolverSocket.load(), InvalidSocket);
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("recvfrom error"), std::string::npos) << line;
  }
  send(lookupFor("session"));
  EXPECT_TRUE(receive(200).empty());
}

// A receive that fails for a reason of its own ends the thread with the error's line. The
// failure is made real: the resolver's descriptor is made a readable pipe's under the waiting
// thread, whose wait still holds the socket and is woken by a look-up; it then finds the
// descriptor readable, and its receive is on a pipe.
TEST_F(SessionResolverTest, LogsARealReceiveErrorAndEnds) {
  startServing();
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
  ASSERT_GE(dup2(pipeEnds[0], server_.resolver.resolverSocket.load()), 0);
  send(lookupFor("session"));
  EXPECT_TRUE(log_.waitForLineEndingWith("recvfrom error " + std::to_string(ENOTSOCK) + "\n"));
  server_.stopResolver();
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_F(SessionResolverTest, AnswersNothingWithoutASessionName) {
  release(server_.sessionName);
  // Cleared after the release, so that no pointer to the freed text stays in the server.
  server_.sessionName = nullptr;
  // startServing would fail here, as it waits for an answer that must not come.
  ASSERT_TRUE(server_.startResolver());
  // A stop lets the thread take every datagram already queued before it sees the shut-down.
  for (int attempt = 0; attempt < 5; ++attempt) {
    send(lookupFor("session"));
    // Having no name differs from having an empty one, which an empty look-up would match.
    send(lookupFor(""));
  }
  sleepMilliseconds(100);
  server_.stopResolver();
  EXPECT_TRUE(receive(100).empty());
}

// A stop must leave the server ready to start a new thread and bind the same port again.
TEST_F(SessionResolverTest, RestartsAfterAStop) {
  startServing();
  server_.stopResolver();
  startServing();
  send(lookupFor("session"));
  EXPECT_EQ(receive(2000), expectedAnswer());
}

TEST_F(SessionResolverTest, StopWithoutAStartClosesNothingAndLogsNothing) {
  // Neither stop has a socket to shut or a thread to end, so the log must stay empty.
  server_.stopResolver();
  server_.stopResolver();
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SessionResolverTest, ReportsABindFailureAndEnds) {
  // A socket that does not share its address holds the port.
  const int holder = socket(AF_INET6, SOCK_DGRAM, 0);
  const int zero = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(server_.resolverPort));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Starting still succeeds, because the bind happens on the resolver's thread; the failure is
  // seen in the log alone.
  ASSERT_TRUE(server_.startResolver());
  EXPECT_TRUE(
      log_.waitForLineEndingWith("resolver bind failed with error: " + std::to_string(EADDRINUSE) + "\n"));
  server_.stopResolver();
  close(holder);
}

// The rooms registered on the port, once their count is `expected` (bounded: about two seconds).
bool roomsBecome(uint32_t port, uint32_t expected) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint32_t count = 0;
    if (countRooms(port, &count) && count == expected) {
      return true;
    }
    sleepMilliseconds(10);
  }
  return false;
}

// Two servers of one host on one resolver port: the system gives a look-up sent to the host
// to one of them only, yet each room is found by its name, and the answer comes from the
// address and port the client sent its look-up to (the client takes no other).
TEST_F(SessionResolverTest, RoomsSharingThePortAreEachFoundByUnicastLookups) {
  server_.tcpPort = 40001;
  startServing();
  ResolverServer other;
  other.resolverPort = server_.resolverPort;
  other.sessionName = newText("Other-Room");
  other.tcpPort = 4242;
  other.resolver.sessionAccepting = true;
  ASSERT_TRUE(other.startResolver());
  // Started last, the other server takes the look-ups sent to the host once it is bound.
  for (int attempt = 0; attempt < 50 && receive(0).empty(); ++attempt) {
    send(lookupFor("Other-Room"));
    sleepMilliseconds(20);
  }
  while (!receive(50).empty()) {
  }
  struct RoomCase {
    const char* asked;
    uint32_t tcpPort;
    const char* sentTo;
  };
  const RoomCase rooms[] = {
      {"session", server_.tcpPort.load(), "127.0.0.1"},
      {"OTHER-room", 4242, "127.0.0.1"},
      {"SESSION", server_.tcpPort.load(), "127.0.0.2"},
      {"other-room", 4242, "127.0.0.2"},
  };
  for (const RoomCase& room : rooms) {
    sockaddr_in target = resolver_;
    ASSERT_EQ(inet_pton(AF_INET, room.sentTo, &target.sin_addr), 1);
    for (int lookup = 0; lookup < 10; ++lookup) {
      const std::vector<uint8_t> datagram = lookupFor(room.asked);
      ASSERT_EQ(sendto(client_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
                       sizeof target),
                static_cast<ssize_t>(datagram.size()));
      pollfd entry{client_, POLLIN, 0};
      ASSERT_EQ(poll(&entry, 1, 2000), 1) << room.asked << " via " << room.sentTo << ", look-up " << lookup;
      uint8_t answer[16];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got =
          recvfrom(client_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      ASSERT_EQ(got, static_cast<ssize_t>(ResolverAnswerLength));
      EXPECT_EQ(readResolverAnswer(answer, ResolverAnswerLength), static_cast<uint16_t>(room.tcpPort))
          << room.asked;
      EXPECT_EQ(from.sin_addr.s_addr, target.sin_addr.s_addr) << room.asked << " via " << room.sentTo;
      EXPECT_EQ(from.sin_port, target.sin_port) << room.asked;
      EXPECT_TRUE(nothingMoreQueued()) << room.asked << " was answered twice";
    }
  }
  EXPECT_TRUE(roomsBecome(server_.resolverPort, 2));
  // A room that stops leaves the registry with its socket.
  other.stopResolver();
  EXPECT_TRUE(roomsBecome(server_.resolverPort, 1));
  server_.stopResolver();
  EXPECT_TRUE(roomsBecome(server_.resolverPort, 0));
}

// A room that does not take the look-ups handed to it fills its queue; the look-ups beyond are
// dropped and that is said once, not for each.
TEST_F(SessionResolverTest, SaysOnceThatAnotherRoomsQueueIsFull) {
  startServing();
  int error = 0;
  const Socket stuck = registerRoom(server_.resolverPort, "Stuck", &error);
  ASSERT_NE(stuck, InvalidSocket) << error;
  // Until the queue the system keeps (net.unix.max_dgram_qlen, 10 by default) is full: bounded.
  const std::string said = "resolver dropped a look-up for another room of this host: its queue is full\n";
  bool full = false;
  for (int lookup = 0; lookup < 2000 && !full; ++lookup) {
    send(lookupFor("Stuck"));
    if (lookup % 10 == 9) {
      sleepMilliseconds(1);
      for (const std::string& line : log_.lines()) {
        full = full || line.find("its queue is full") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(log_.waitForLineEndingWith(said));
  send(lookupFor("session"));
  EXPECT_EQ(receive(2000), expectedAnswer());
  uint32_t times = 0;
  for (const std::string& line : log_.lines()) {
    times += line.find("its queue is full") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(times, 1u);
  close(stuck);
}

// A null sessionName stands for a session without a name and is kept apart from "".
struct LookupCase {
  std::vector<uint8_t> datagram;
  const char* sessionName;
  bool matches;
};

TEST(LookupNamesSession, AppliesTheLengthPrefixAndNameRules) {
  std::vector<uint8_t> longest = lookupFor("a");
  // Zeros after the name keep it matching, so one byte beyond MaxLookupLength is what turns the
  // result to false.
  longest.resize(MaxLookupLength, 0);
  std::vector<uint8_t> tooLong = longest;
  tooLong.push_back(0);
  // The accented pair differs by 0x20, just as ASCII cases do, yet must not match. {0, 0, 0, 'x'}
  // carries an empty name, since it ends at once. {0} is shorter than the two-byte prefix, and {0,
  // 7, 'a'} has a prefix that is not zero.
  const LookupCase cases[] = {
      {lookupFor("name"), "name", true},
      {lookupFor("NAME"), "name", true},
      {lookupFor("n\xC9me"), "n\xE9me", false},  // only ASCII letters fold
      {lookupFor("name"), "names", false},
      {lookupFor(""), "", true},
      {{0, 0, 0, 'x'}, "", true},
      {lookupFor("name"), nullptr, false},
      {longest, "a", true},
      {tooLong, "a", false},
      {{0}, "", false},
      {{0, 7, 'a'}, "a", false},
  };
  for (const LookupCase& lookup : cases) {
    EXPECT_EQ(lookupNamesSession(lookup.datagram.data(), static_cast<uint32_t>(lookup.datagram.size()),
                                 lookup.sessionName),
              lookup.matches)
        << lookup.datagram.size() << " bytes for " << (lookup.sessionName ? lookup.sessionName : "(null)");
  }
}

}  // namespace
}  // namespace brantis
