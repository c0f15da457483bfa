// The handlers run exactly as on the session thread: clients are slots of the table with one
// end of a socket pair each, their messages are placed in the inbox, dispatchMessages runs on
// the test's thread, and the replies are read from the outbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "multicast/multicaster_peer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/control_messages.h"
#include "protocol/manifest_messages.h"
#include "protocol/md5.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/session_core.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

// A SessionCore that can be run without a front-end: it keeps the state codes reported to it, for
// a test to read under the mutex, and ignores the end of a multicast.
class RecordingServer : public SessionCore {
 public:
  // The multicast and the session are stopped here and not left to the base class: once this
  // destructor has finished, codes and mutex are gone and onStateChange no longer reaches this
  // class, so a report made during the base's destruction would find nothing to receive it.
  ~RecordingServer() override {
    stopMulticast();
    stopSession();
  }
  void onStateChange(int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  void onMulticastDone() override {}

  std::mutex mutex;
  std::vector<int32_t> codes;
};

using test_support::newText;

using test_support::ipv4Address;
using test_support::ipv6Address;

using Bytes = std::vector<uint8_t>;

// The digest a client would send for the covered bytes, which the caller lays out in full:
// password, then port, then address. The braces in the return pick the vector's constructor from
// two pointers, so the result holds Md5DigestSize bytes.
Bytes digestOver(const Bytes& covered) {
  uint8_t digest[Md5DigestSize];
  md5Digest(covered.data(), covered.size(), digest);
  return {digest, digest + Md5DigestSize};
}

// The builder returns the message's length, which marks where the copy ends, so the unused rest of
// the buffer does not go along. An empty program text gives the shortest valid message, 20 bytes;
// a text of MaxProgramText characters fills MaxClientMessage exactly.
Bytes authenticateMessage(const Bytes& digest, uint8_t operation, const char* program) {
  uint8_t out[MaxClientMessage];
  return {out, out + buildAuthenticate(out, digest.data(), operation, program)};
}

// A message that is nothing but its type: the first byte is the length of the whole message,
// itself included, hence 2.
Bytes simple(uint8_t type) { return {2, type}; }

// Records every client event the table posts, in order: its code and its snapshot's client.
struct EventLog {
  // The context is the log that was given at the installation. For a client event wParam is the
  // code and lParam points to the snapshot; the client's id is copied out at once, so nothing here
  // depends on the snapshot after the call. Other messages are ignored.
  static void sink(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* log = static_cast<EventLog*>(context);
    if (message == MSG_CLIENT_EVENT) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->codes.push_back(static_cast<uint32_t>(wParam));
      log->clients.push_back(reinterpret_cast<const ClientSnapshot*>(lParam)->clientId);
    }
  }
  // Empties the list of clients but leaves the codes, just as the fixture's takeEvents empties the
  // codes but leaves the clients. The two lists therefore stop matching entry by entry once either
  // has been taken, and a test has to empty the one it reads before the part it looks at.
  std::vector<uint64_t> takeClients() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(clients, {});
  }
  std::mutex mutex;
  std::vector<uint32_t> codes;
  std::vector<uint64_t> clients;
};

// The first client that addClient() makes in a test gets this port. Several tests have it written
// out, as the digest bytes 0xC3, 0x50 (50000 is 0xC350) and as "/50000" in expected log lines, so
// a change here must be carried through to them.
constexpr uint16_t FirstDefaultPort = 50000;

// The fixture takes the place of the session thread: it fills a real client table, puts messages
// into inboxes, calls the dispatcher itself and reads outboxes, flags and events afterwards. Since
// no session thread runs, the flags and counters a test reads change when the test makes a call.
class SessionLogicTest : public ::testing::Test {
 protected:
  // The event sink goes in first, so that no client is added unheard. The texts are allocated
  // because the server holds them by pointer; a test that replaces one releases the old one first.
  // The port 5000 comes back as 0x88, 0x13 in the session information a later test expects.
  void SetUp() override {
    installWindowMessageSink(&EventLog::sink, &events);
    server.sessionName = newText("Lab-Images");
    server.multicastAddressText = newText("239.198.10.10");
    server.password = newText("abc");
    server.multicastPort = 5000;
    // Entry 0 stands for the listener, as in a running session.
    ExclusiveHold hold(server.clients);
    // The slots and the poll entries both get their entry 0, so the first client a test adds has
    // index 1, while the far end of its connection is peers[0]. Tests that look at a connection
    // count on this difference of one.
    ASSERT_NE(server.clients.clientSlots.appendZeroed(), nullptr);
    PollEntry* listener = server.clients.sockets.appendZeroed();
    ASSERT_NE(listener, nullptr);
    // A zeroed entry would name descriptor 0, which is a real descriptor of the process.
    listener->socket = InvalidPollHandle;
  }

  // The multicast is stopped before the table it works on is freed. The sink is removed here
  // because events is declared after server and so is destroyed before it: the server's destructor
  // still stops things, and an event posted then would be written into a log that no longer
  // exists.
  void TearDown() override {
    server.stopMulticast();
    {
      ExclusiveHold hold(server.clients);
      server.clients.freeArrays();
    }
    for (int peer : peers) {
      close(peer);
    }
    installWindowMessageSink(nullptr, nullptr);
  }

  // A new client slot from 192.168.0.20, each on a port of its own as real connections are;
  // returns its index.
  uint32_t addClient() { return addClient(ipv4Address("192.168.0.20", nextDefaultPort++)); }

  // A new client slot; returns its index. The other end of its connection goes to peers.
  uint32_t addClient(const sockaddr_storage& address) {
    // One end of the pair becomes the client's connection in the table, the other stays with the
    // test, which can see from it whether the server ended the connection. The index is the count
    // before the addition, read under the same hold as the addition so that the two belong
    // together. The ClientAdded event is taken away, along with any other codes not yet read.
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    peers.push_back(pair[1]);
    ExclusiveHold hold(server.clients);
    const uint32_t index = server.clients.clientSlots.count();
    EXPECT_EQ(server.clients.addClient(pair[0], address, sizeof(sockaddr_storage)), 0u);
    takeEvents();  // ClientAdded
    return index;
  }

  ClientSlot& slot(uint32_t index) { return server.clients.clientSlots[index]; }

  // Appends straight to the inbox and sets no bit for the session, so whatever a later wait(0)
  // reports was set by the server's own code. The ASSERT ends this helper but not the test that
  // called it.
  void deliver(uint32_t index, const Bytes& message) {
    ASSERT_EQ(slot(index).inbox->append(message.data(), static_cast<uint32_t>(message.size())), 1);
  }

  // Places the messages in the inbox and lets the dispatcher handle them.
  void handle(uint32_t index, std::initializer_list<Bytes> messages) {
    // The messages are all in the inbox before the dispatcher runs once. So a handler sees its
    // message with the next one's bytes right behind it, which the tests of unterminated texts
    // rely on.
    for (const Bytes& message : messages) {
      deliver(index, message);
    }
    server.dispatchMessages();
  }

  // Everything queued for the client since the last call.
  Bytes takeReplies(uint32_t index) {
    // Copying and emptying happen under one hold: a reply appended between the two would be thrown
    // away unread. The replies come back as one run of bytes in the order they were queued, so two
    // accepted requests read as 2, StatusAccepted, 2, StatusAccepted.
    LockedBuffer& outbox = *slot(index).outbox;
    CriticalSectionHold hold(outbox.criticalSection);
    Bytes replies(outbox.storage(), outbox.storage() + outbox.length());
    outbox.consumeFront(outbox.length());
    return replies;
  }

  std::vector<uint32_t> takeEvents() {
    std::lock_guard<std::mutex> lock(events.mutex);
    std::vector<uint32_t> taken;
    taken.swap(events.codes);
    return taken;
  }

  // The digest over "abc" and the port and address of a client from addClient().
  Bytes digestFor(uint32_t index) {
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(slot(index).peerAddress).sin_port);
    return digestOver(
        {'a', 'b', 'c', static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 192, 168, 0, 20});
  }

  // The session thread's looks at the held attempts, until one has answered the client (or
  // every held one has been answered); what it was answered.
  Bytes replyInTurn(uint32_t index) {
    // A reply that is already there is returned without a look. Serving the held attempts may
    // answer other clients too; their replies stay in their own outboxes until asked for. The loop
    // gives up after 400 looks, or once nothing is held, and then returns nothing.
    Bytes replies = takeReplies(index);
    for (int look = 0; look < 400 && replies.empty() && server.guessBudget.holdsAny(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(HeldLookMs));
      server.serveHeldAuthentications();
      replies = takeReplies(index);
    }
    return replies;
  }

  // Forgets every failed and accepted authentication, as a fresh server would have none.
  void forgetAuthentications() {
    // Both are replaced by new ones: the throttle works per address, the budget is shared by all
    // addresses, and resetting one alone would let the other carry attempts over into the next
    // case.
    server.authThrottle = AuthThrottle();
    server.guessBudget = GuessBudget();
  }

  // Brings a new client from addClient() to the state in which its recast, busy and instruction
  // messages count. One reply is expected for two messages, because an accepted ready is not
  // answered. The events and the ready bit are taken away so that a test sees what it causes
  // itself. It must come before a test marks the multicast as running, since authentication is
  // then turned away.
  void authenticateAndReady(uint32_t index) {
    handle(index, {authenticateMessage(digestFor(index), OperationRestore, "imager"), simple(MsgReady)});
    ASSERT_EQ(takeReplies(index), (Bytes{2, StatusAccepted}));
    ASSERT_TRUE(hasFlags(slot(index), Ready));
    takeEvents();
    server.drain();  // the ready bit
  }

  // The range of the pass the multicast thread is sending.
  void passInProgress(uint64_t start, uint64_t end) {
    // The range includes its start and excludes its end: in a pass from 4392 to 10000 a recast of
    // 4392 could be listed, one of 4391 or 10000 is refused.
    multicast.rangeStart = start;
    multicast.rangeEnd = end;
    // The raised number is what makes this a new pass: the bounds on a client's recast requests
    // start again even when the range is the same as before. The range is set first, so the new
    // number is not seen with the old range.
    multicast.passNumber.fetch_add(1);
  }

  Bytes recast(uint64_t position) {
    Bytes request(10);
    buildRecastRequest(request.data(), position);
    return request;
  }

  // Copies the positions in list order and removes none, so what earlier requests of the same test
  // listed shows up again in later calls.
  std::vector<uint64_t> listed() {
    CriticalSectionHold hold(multicast.recastList.criticalSection);
    std::vector<uint64_t> positions;
    for (uint32_t i = 0; i < multicast.recastList.count(); ++i) {
      positions.push_back(multicast.recastList.at(i));
    }
    return positions;
  }

  // The server has to be declared before the peer, which is built from its multicast member.
  RecordingServer server;
  // The multicast thread's own state and steps, which these tests drive.
  MulticasterPeer multicast{server.multicast};
  EventLog events;
  uint16_t nextDefaultPort = FirstDefaultPort;
  std::vector<int> peers;
};

// The digest covers the password, then the two bytes of the port in network order, then the
// address bytes. Port 443 is 0x01, 0xBB; an IPv4 client that arrives as a mapped IPv6 address
// counts with its four bytes and not with sixteen. The refused cases change one of these parts
// each and leave the rest right.
TEST_F(SessionLogicTest, DigestCoversPasswordPortAndAddressAsTheyStandInTheSocketAddress) {
  struct Case {
    const char* name;
    const char* password;
    sockaddr_storage peer;
    Bytes covered;
    uint8_t status;
  };
  const Case cases[] = {
      {"three-character password over IPv4",
       "abc",
       ipv4Address("192.168.0.20", 50000),
       {'a', 'b', 'c', 0xC3, 0x50, 192, 168, 0, 20},
       StatusAccepted},
      {"the same client through the dual-stack listener",
       "abc",
       ipv6Address("::ffff:192.168.0.20", 50000),
       {'a', 'b', 'c', 0xC3, 0x50, 192, 168, 0, 20},
       StatusAccepted},
      {"empty password",
       "",
       ipv4Address("192.168.0.20", 50000),
       {0xC3, 0x50, 192, 168, 0, 20},
       StatusAccepted},
      {"plain IPv6 with all sixteen bytes",
       "abc",
       ipv6Address("fd00::7", 443),
       {'a', 'b', 'c', 0x01, 0xBB, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
       StatusAccepted},
      {"port in host order is refused",
       "abc",
       ipv4Address("192.168.0.20", 50000),
       {'a', 'b', 'c', 0x50, 0xC3, 192, 168, 0, 20},
       StatusRefused},
      {"mapped client hashing sixteen bytes is refused",
       "abc",
       ipv6Address("::ffff:192.168.0.20", 50000),
       {'a', 'b', 'c', 0xC3, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 20},
       StatusRefused},
      {"wrong password is refused",
       "abd",
       ipv4Address("192.168.0.20", 50000),
       {'a', 'b', 'c', 0xC3, 0x50, 192, 168, 0, 20},
       StatusRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share an address and port, and some the same digest. As an accepted digest is
    // refused on another connection, and refusals add up per address, a case could otherwise fail
    // because of the one before it.
    forgetAuthentications();
    // The digest in the message comes from the bytes the case lists, not from this text. So the
    // last case, where the server has "abd" and the client hashed "abc", is a wrong password.
    release(server.password);
    server.password = newText(c.password);
    const uint32_t client = addClient(c.peer);
    handle(client, {authenticateMessage(digestOver(c.covered), OperationRestore, "imager")});
    EXPECT_EQ(takeReplies(client), (Bytes{2, c.status}));
    EXPECT_EQ(slot(client).authenticated, c.status == StatusAccepted);
  }
}

// An operation the server does not know, here 3, does not spoil the authentication; it just sets
// neither flag. A second authentication on the same connection adds its flag to the first one's,
// so both are set in the end, while the program text is replaced by the newer "b".
TEST_F(SessionLogicTest, OperationByteSetsAtMostOneFlagPerAuthentication) {
  const uint32_t unknown = addClient();
  handle(unknown, {authenticateMessage(digestFor(unknown), 3, "imager")});
  EXPECT_EQ(takeReplies(unknown), (Bytes{2, StatusAccepted}));
  EXPECT_EQ(loadFlags(slot(unknown)) & (OpRestore | OpValidate), 0u);

  const uint32_t twice = addClient();
  handle(twice, {authenticateMessage(digestFor(twice), OperationRestore, "a"),
                 authenticateMessage(digestFor(twice), OperationValidate, "b")});
  EXPECT_EQ(takeReplies(twice), (Bytes{2, StatusAccepted, 2, StatusAccepted}));
  EXPECT_TRUE(hasFlags(slot(twice), OpRestore | OpValidate));
  EXPECT_STREQ(slot(twice).program, "b");
}

// Log lines as the front-end would receive them.
struct LogLines {
  // The sink owns the line it is handed: it copies the text and then releases the line. The
  // release stands outside the lock, which is needed for the list alone.
  static void sink(void* context, char16_t* line) {
    auto* self = static_cast<LogLines*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->lines.emplace_back(line);
    }
    release(line);
  }
  std::vector<std::u16string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::u16string> taken;
    taken.swap(lines);
    return taken;
  }
  std::mutex mutex;
  std::vector<std::u16string> lines;
};

std::string hexOf(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    text += pair;
  }
  return text;
}

// Looks for the part anywhere within a single line, so a test need not know what the log puts
// before or after it. A text spread over two lines is not found.
bool holds(const std::vector<std::u16string>& lines, const std::u16string& part) {
  for (const std::u16string& line : lines) {
    if (line.find(part) != std::u16string::npos) {
      return true;
    }
  }
  return false;
}

// A guesser gets a few tries, then its attempts are refused unchecked, the right digest too;
// every refusal is answered as a wrong password is, and another address is not held up. Each
// refusal reaches the log with the client's address, one line (and one client event) every few
// seconds per address, and never with a digest.
TEST_F(SessionLogicTest, WrongDigestsAreThrottledPerAddressAndLoggedWithoutTheDigest) {
  LogLines log;
  installLogSink(&LogLines::sink, &log);
  // The port and address are the guesser's real ones and the password alone is wrong, so the
  // password is the reason for the refusal that the log line must name.
  const Bytes wrong = digestOver({'x', 'y', 'z', 0xC3, 0x50, 192, 168, 0, 20});
  const uint32_t guesser = addClient();
  for (int attempt = 0; attempt < 30; ++attempt) {
    handle(guesser, {authenticateMessage(wrong, OperationRestore, "guess")});
  }
  // The 31st attempt carries the right digest. It is refused like the 30 wrong ones before it, so
  // a guesser cannot tell from the answer that it has hit the password.
  handle(guesser, {authenticateMessage(digestFor(guesser), OperationRestore, "guess")});
  Bytes refusals;
  for (int reply = 0; reply < 31; ++reply) {
    refusals.insert(refusals.end(), {2, StatusRefused});
  }
  EXPECT_EQ(takeReplies(guesser), refusals);
  EXPECT_FALSE(slot(guesser).authenticated);
  // The events are read before the neighbour is added, because addClient empties the list of
  // codes.
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientRefused}))
      << "refusals are reported as often as logged";

  const uint32_t neighbour = addClient(ipv4Address("192.168.0.21", 50000));
  handle(neighbour, {authenticateMessage(digestOver({'a', 'b', 'c', 0xC3, 0x50, 192, 168, 0, 21}),
                                         OperationRestore, "imager")});
  EXPECT_EQ(takeReplies(neighbour), (Bytes{2, StatusAccepted}));

  // The sink is removed before the lines are judged, as it points to a local object that ends with
  // the test. The same holds for the other tests that install one.
  installLogSink(nullptr, nullptr);
  const std::vector<std::u16string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u) << "31 refusals within a moment make one line";
  EXPECT_TRUE(holds(lines, u"192.168.0.20/50000: Authentication refused: wrong password"));
  for (const Bytes& digest : {wrong, digestFor(guesser)}) {
    const std::string hex = hexOf(digest);
    EXPECT_FALSE(holds(lines, std::u16string(hex.begin(), hex.end())));
  }
}

// Only wrong passwords spend the budget of checks: a room of clients starting at once is let in
// at once, however many more they are than the checks that may go in a burst.
TEST_F(SessionLogicTest, ARoomOfClientsAuthenticatingAtOnceNeverWaitsForTheBudget) {
  // Three times the burst, each client on a port of its own. The reply is read straight after the
  // message, without replyInTurn, so a single authentication that had to wait would fail the test.
  for (uint32_t number = 0; number < 3 * CheckBurst; ++number) {
    const uint32_t client = addClient();
    handle(client, {authenticateMessage(digestFor(client), OperationRestore, "imager")});
    EXPECT_EQ(takeReplies(client), (Bytes{2, StatusAccepted})) << "client " << number;
  }
}

// Guesses from many addresses use up the checks; a client's authentication then waits for its
// turn instead of being refused or answered unchecked, and its next message waits behind it.
TEST_F(SessionLogicTest, BeyondTheBudgetAnAuthenticationWaitsItsTurnAndIsThenAnswered) {
  LogLines log;
  installLogSink(&LogLines::sink, &log);
  const Bytes wrong(16, 0x5A);
  std::vector<uint32_t> guessers;
  // Each guess comes from an address of its own, so the limit per address never applies and the
  // shared budget alone decides. The first CheckBurst guesses are checked and refused at once; the
  // one after them finds no check left and is held.
  for (uint32_t number = 1; number <= CheckBurst + 1; ++number) {
    const std::string address = "10.0.0." + std::to_string(number);
    guessers.push_back(addClient(ipv4Address(address.c_str(), 40000)));
    handle(guessers.back(), {authenticateMessage(wrong, OperationRestore, "guess")});
  }
  for (uint32_t number = 0; number < CheckBurst; ++number) {
    EXPECT_EQ(takeReplies(guessers[number]), (Bytes{2, StatusRefused}));
  }
  const uint32_t heldGuesser = guessers.back();
  EXPECT_EQ(takeReplies(heldGuesser), Bytes{}) << "beyond the burst a guess waits";

  const uint32_t client = addClient();
  handle(client, {authenticateMessage(digestFor(client), OperationRestore, "imager"), simple(MsgReady)});
  EXPECT_EQ(takeReplies(client), Bytes{});
  EXPECT_FALSE(hasFlags(slot(client), Ready)) << "the ready waits behind the authentication";

  EXPECT_EQ(replyInTurn(client), (Bytes{2, StatusAccepted}));
  EXPECT_TRUE(slot(client).authenticated);
  // Serving the held attempts answers the authentication and nothing more. The ready is still in
  // the inbox and needs another round of the dispatcher.
  server.dispatchMessages();
  EXPECT_TRUE(hasFlags(slot(client), Ready));
  // This guess may have been answered already while the client's turn was awaited. The helper
  // reads the outbox before it looks at the queue, so the reply is found either way.
  const Bytes guesserReplies = replyInTurn(heldGuesser);
  EXPECT_EQ(guesserReplies, (Bytes{2, StatusRefused}));
  installLogSink(nullptr, nullptr);
}

// A stranger's fresh addresses in one network, once turned away for want of a turn, rank below a
// neighbour that has not tried yet: the neighbour takes the place of one of them and gets in.
TEST_F(SessionLogicTest, AddressesTurnedAwayRankBelowANeighbourThatHasNotTried) {
  LogLines log;
  installLogSink(&LogLines::sink, &log);
  const Bytes wrong(16, 0x5A);
  auto guesser = [&](uint32_t host) {
    const std::string address = "10.0.0." + std::to_string(host);
    return addClient(ipv4Address(address.c_str(), 40000));
  };
  // The burst's checks mark the network; the queue then fills; the rest are turned away.
  for (uint32_t host = 1; host <= CheckBurst + HeldAttempts; ++host) {
    handle(guesser(host), {authenticateMessage(wrong, OperationRestore, "guess")});
  }
  std::vector<uint32_t> turnedAway;
  // This makes HeldAttempts + 20 addresses, more than the queue has places, so that their second
  // try can fill it even if a few are checked at once. The host numbers must stay below 200, the
  // neighbour's address further down.
  for (uint32_t host = CheckBurst + HeldAttempts + 1; host <= CheckBurst + 2 * HeldAttempts + 20; ++host) {
    turnedAway.push_back(guesser(host));
    handle(turnedAway.back(), {authenticateMessage(wrong, OperationRestore, "guess")});
    EXPECT_EQ(takeReplies(turnedAway.back()), (Bytes{2, StatusRefused})) << "host " << host;
  }
  // The reply of this client has been taken already and it has no attempt held, so the helper
  // finds nothing for it and goes on until the queue is empty. That is the purpose of the call, as
  // the next line checks.
  replyInTurn(turnedAway.front());
  ASSERT_FALSE(server.guessBudget.holdsAny());
  // They try again, and fill the queue.
  for (uint32_t index : turnedAway) {
    handle(index, {authenticateMessage(wrong, OperationRestore, "guess")});
  }
  ASSERT_TRUE(server.guessBudget.holdsAny());

  const uint32_t neighbour = addClient(ipv4Address("10.0.0.200", 40000));
  // The digest is written out because digestFor knows just the default address: port 40000 is
  // 0x9C, 0x40, followed by 10.0.0.200. The queue is full at this point, so the neighbour can be
  // answered with an acceptance only if it took the place of a held attempt.
  handle(neighbour, {authenticateMessage(digestOver({'a', 'b', 'c', 0x9C, 0x40, 10, 0, 0, 200}),
                                         OperationRestore, "imager")});
  EXPECT_EQ(replyInTurn(neighbour), (Bytes{2, StatusAccepted}));
  installLogSink(nullptr, nullptr);
}

// A digest seen on the wire holds for its address and port: a new connection from the same
// address and port after the victim left is refused, while the victim's own connection may
// authenticate again and a new port of the same address is a new client.
TEST_F(SessionLogicTest, AnAcceptedDigestIsRefusedFromTheSameAddressAndPortOnAnotherConnection) {
  LogLines log;
  installLogSink(&LogLines::sink, &log);
  const sockaddr_storage victimAddress = ipv4Address("192.168.0.20", 50000);
  const Bytes captured = digestOver({'a', 'b', 'c', 0xC3, 0x50, 192, 168, 0, 20});
  const uint32_t victim = addClient(victimAddress);
  // The same digest twice on one connection is accepted both times: using it again is refused on a
  // different connection, not on the one that first brought it.
  handle(victim, {authenticateMessage(captured, OperationRestore, "imager"),
                  authenticateMessage(captured, OperationValidate, "imager")});
  EXPECT_EQ(takeReplies(victim), (Bytes{2, StatusAccepted, 2, StatusAccepted}));
  // The flag stands for the victim's leaving. Its slot is still in the table when the next
  // connection comes from the same address and port.
  setFlags(slot(victim), Dropping);

  const uint32_t thief = addClient(victimAddress);
  handle(thief, {authenticateMessage(captured, OperationRestore, "thief"), simple(MsgReady)});
  // Two refusals with different causes: the digest had been accepted on another connection, and
  // the ready then comes from a client that is not authenticated.
  EXPECT_EQ(takeReplies(thief), (Bytes{2, StatusRefused, 2, StatusRefused}));
  EXPECT_FALSE(slot(thief).authenticated);

  const uint32_t reconnected = addClient(ipv4Address("192.168.0.20", 50001));
  handle(reconnected, {authenticateMessage(digestFor(reconnected), OperationRestore, "imager")});
  EXPECT_EQ(takeReplies(reconnected), (Bytes{2, StatusAccepted}));

  installLogSink(nullptr, nullptr);
  EXPECT_TRUE(holds(log.take(), u"192.168.0.20/50000: Authentication refused: its digest was accepted"));
}

// A client that waits for a running multicast asks again every second without authenticating;
// each answer restarts its bound on authenticating, so the transport leaves it connected.
TEST_F(SessionLogicTest, ToldToWaitForTheMulticastAClientGetsAFreshBoundOnAuthenticating) {
  const uint32_t waiting = addClient();
  // The flag alone makes the server see a running multicast; there is no thread behind it. It is
  // set back at the end, before TearDown calls stopMulticast.
  multicast.multicastThread.started.store(1);
  for (const Bytes& request : {Bytes{13, 2, 'L', 'a', 'b', '-', 'I', 'm', 'a', 'g', 'e', 's', 0},
                               authenticateMessage(digestFor(waiting), OperationRestore, "imager")}) {
    // With the clock at 0, a value at or after the moment noted below can come only from the
    // handler, which must have restarted it for this very request.
    restartAuthenticationClock(slot(waiting), 0);
    const uint64_t before = readCounter();
    handle(waiting, {request});
    EXPECT_EQ(takeReplies(waiting), (Bytes{2, StatusMulticastInProgress}));
    EXPECT_GE(loadAuthenticationClock(slot(waiting)), before);
  }
  multicast.multicastThread.started.store(0);
}

// The smallest message has 20 bytes, with a program text of just its terminator; 19 are refused
// although the digest is right. The longest text fills MaxClientMessage exactly and is kept whole.
TEST_F(SessionLogicTest, AuthenticationLengthAndProgramTextAreBounded) {
  const uint32_t refused = addClient();
  Bytes shortMessage = authenticateMessage(digestFor(refused), OperationRestore, "");
  shortMessage.pop_back();  // 19 bytes: no room for the program text's terminator
  shortMessage[0] = 19;
  handle(refused, {shortMessage});
  EXPECT_EQ(takeReplies(refused), (Bytes{2, StatusRefused}));
  EXPECT_FALSE(slot(refused).authenticated);

  const std::string longest(MaxProgramText, 'p');
  const uint32_t accepted = addClient();
  const Bytes full = authenticateMessage(digestFor(accepted), OperationValidate, longest.c_str());
  ASSERT_EQ(full.size(), MaxClientMessage);
  handle(accepted, {full});
  EXPECT_EQ(takeReplies(accepted), (Bytes{2, StatusAccepted}));
  EXPECT_EQ(std::string(slot(accepted).program), longest);

  // A text that is not terminated inside the message ends with the message.
  const uint32_t cut = addClient();
  Bytes unterminated = authenticateMessage(digestFor(cut), OperationValidate, "xyz");
  // The terminator is overwritten, so the text runs up to the message's last byte and the busy
  // message follows directly. The stored program must be "xyzw": none of the next message's bytes
  // may join it, and the server has to end the text itself.
  unterminated.back() = 'w';
  handle(cut, {unterminated, simple(MsgBusy)});
  EXPECT_EQ(takeReplies(cut), (Bytes{2, StatusAccepted}));
  EXPECT_STREQ(slot(cut).program, "xyzw");
}

TEST_F(SessionLogicTest, ReadyNeedsAuthenticationAndSignalsTheAutomaticStart) {
  const uint32_t client = addClient();
  handle(client, {simple(MsgReady)});
  EXPECT_EQ(takeReplies(client), (Bytes{2, StatusRefused}));
  EXPECT_FALSE(hasFlags(slot(client), Ready));
  EXPECT_EQ(server.wait(0), 0u);

  handle(client, {authenticateMessage(digestFor(client), OperationRestore, "imager"), simple(MsgReady)});
  EXPECT_EQ(takeReplies(client), (Bytes{2, StatusAccepted}));
  EXPECT_TRUE(hasFlags(slot(client), Ready));
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientAuthenticated, ClientBecameReady}));
  // Reading the bits also takes them, so the 0 at the end of the test shows that a second ready
  // gave no new signal, and not just that this one was still standing.
  EXPECT_EQ(server.wait(0), SessionReadyBit);

  // Already ready: no reply, no event, no signal.
  handle(client, {simple(MsgReady)});
  EXPECT_TRUE(takeReplies(client).empty());
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(server.wait(0), 0u);
}

// A request that is too short or has no terminator is refused, while a well-formed one for another
// name is told that there is no such session. The empty name is an ordinary name here: it matches
// when the session's own name is empty and not otherwise.
TEST_F(SessionLogicTest, SessionInformationAnswersTheNameInAnyLetterCase) {
  struct Case {
    const char* name;
    const char* sessionName;
    Bytes request;
    Bytes reply;
  };
  // Two-byte numbers go low byte first: 0xC0, 0x05 is the packet size 1472 and 0x88, 0x13 the port
  // 5000. The address follows as text with its terminator, 14 bytes, which together with the eight
  // before it makes the 22 in the first byte.
  const Bytes information = {22,   MsgSessionInformation,
                             0xC0, 0x05,
                             0,    0,
                             0x88, 0x13,
                             '2',  '3',
                             '9',  '.',
                             '1',  '9',
                             '8',  '.',
                             '1',  '0',
                             '.',  '1',
                             '0',  0};
  const Case cases[] = {
      {"other letter case",
       "Lab-Images",
       {13, 2, 'l', 'A', 'B', '-', 'i', 'M', 'A', 'G', 'E', 'S', 0},
       information},
      {"empty name", "Lab-Images", {3, 2, 0}, {2, StatusNoSuchSession}},
      {"empty name for an empty session name", "", {3, 2, 0}, information},
      {"other name", "Lab-Images", {6, 2, 'L', 'a', 'b', 0}, {2, StatusNoSuchSession}},
      {"not terminated", "Lab-Images", {5, 2, 'L', 'a', 'b'}, {2, StatusRefused}},
      {"too short", "Lab-Images", {2, 2}, {2, StatusRefused}},
  };
  server.packetSize = 1472;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release(server.sessionName);
    server.sessionName = newText(c.sessionName);
    const uint32_t client = addClient();
    handle(client, {c.request});
    EXPECT_EQ(takeReplies(client), c.reply);
    // A status reply has two bytes, so a longer one must be the information. That answer alone
    // leaves the client owing an acknowledgement and posts an event.
    const bool answered = c.reply.size() > 2;
    EXPECT_EQ(hasFlags(slot(client), InfoAckPending), answered);
    EXPECT_EQ(takeEvents(), answered ? std::vector<uint32_t>{ClientStateChanged} : std::vector<uint32_t>{});
  }
}

TEST_F(SessionLogicTest, NameEndsWithItsMessageEvenWhenLaterBytesHoldATerminator) {
  const uint32_t client = addClient();
  // "Lab" without its terminator, then a Ready message whose bytes must not count as the name.
  handle(client, {{5, 2, 'L', 'a', 'b'}, simple(MsgReady)});
  // One refusal is for the unterminated name, the other for a ready without authentication. Had
  // the name run on into the second message, the reply to that message would be missing or
  // different.
  EXPECT_EQ(takeReplies(client), (Bytes{2, StatusRefused, 2, StatusRefused}));
}

// The acknowledgement does not say what it confirms, so each one settles a single pending flag,
// the information before the announcement. A third finds nothing pending and posts no event. The
// flags are set by hand in place of the replies that would normally cause them.
TEST_F(SessionLogicTest, AcknowledgeClearsTheInformationFirstThenTheAnnouncement) {
  const uint32_t client = addClient();
  setFlags(slot(client), InfoAckPending | MulticastAckPending);
  handle(client, {simple(MsgAcknowledge)});
  EXPECT_EQ(loadFlags(slot(client)) & (InfoAckPending | MulticastAckPending), MulticastAckPending);
  handle(client, {simple(MsgAcknowledge)});
  EXPECT_EQ(loadFlags(slot(client)) & (InfoAckPending | MulticastAckPending), 0u);
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientStateChanged, ClientStateChanged}));
  handle(client, {simple(MsgAcknowledge)});
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SessionLogicTest, DuringAMulticastJoiningRequestsAreAnsweredInProgress) {
  const uint32_t ready = addClient();
  // This client must be let in before the multicast counts as running, because from then on an
  // authentication is answered with the status "in progress".
  authenticateAndReady(ready);
  // The handlers see a multicast as running by its thread's words alone; holding them so keeps
  // the multicast "running" for the whole test, whatever a real body would do meanwhile.
  multicast.multicastThread.started.store(1);
  ASSERT_TRUE(server.isMulticastRunning());

  const uint32_t late = addClient();
  handle(late, {authenticateMessage(digestFor(late), OperationRestore, "imager"),
                {13, 2, 'L', 'a', 'b', '-', 'I', 'm', 'a', 'g', 'e', 's', 0},
                simple(MsgReady)});
  EXPECT_EQ(takeReplies(late), (Bytes{2, StatusMulticastInProgress, 2, StatusMulticastInProgress, 2,
                                      StatusMulticastInProgress}));
  EXPECT_FALSE(slot(late).authenticated);
  EXPECT_FALSE(hasFlags(slot(late), Ready));
  multicast.multicastThread.started.store(0);
}

TEST_F(SessionLogicTest, RecastRequestsCountEveryRequestAndListEachPositionOnce) {
  const uint32_t client = addClient();
  Bytes request(10);
  buildRecastRequest(request.data(), 8784);

  // Not ready: ignored.
  handle(client, {request});
  EXPECT_EQ(loadCounter(slot(client).lostCount), 0u);

  authenticateAndReady(client);
  passInProgress(0, 20000);
  const uint64_t before = readCounter();
  handle(client, {request, request});
  // Two requests for position 8784 count as two losses of the client but make one entry in the
  // list, so the position is not sent twice. recastRequestCount counts clients with an open series
  // rather than requests, which is why it is 1, and 0 again after the end of the series.
  EXPECT_EQ(loadCounter(slot(client).lostCount), 2u);
  EXPECT_TRUE(hasFlags(slot(client), RecastRequested | RecastPending));
  EXPECT_EQ(server.clients.recastRequestCount.load(), 1);
  EXPECT_GE(static_cast<uint64_t>(multicast.lastRecastRequestTime.load()), before);
  {
    CriticalSectionHold hold(multicast.recastList.criticalSection);
    ASSERT_EQ(multicast.recastList.count(), 1u);
    EXPECT_EQ(multicast.recastList.at(0), 8784u);
  }
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{RecastCounted, RecastCounted}));

  // 11 bytes: ignored.
  Bytes tooLong = request;
  // The length byte is raised together with the size. The message is then cut out of the inbox
  // correctly, and it is the handler's check of the length that ignores it.
  tooLong.push_back(0);
  tooLong[0] = 11;
  handle(client, {tooLong});
  EXPECT_EQ(loadCounter(slot(client).lostCount), 2u);
  EXPECT_TRUE(takeReplies(client).empty());

  // The end of the series keeps the client waiting for its recast.
  Bytes end(10);
  buildRecastRequest(end.data(), EndOfSeries);
  handle(client, {end});
  EXPECT_EQ(loadFlags(slot(client)) & (RecastRequested | RecastPending), RecastPending);
  EXPECT_EQ(server.clients.recastRequestCount.load(), 0);
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientStateChanged}));
}

// A position the pass cannot send is the asking client's fault: it is not listed, so it
// cannot end the multicast for the others, and a client that keeps asking is dropped.
TEST_F(SessionLogicTest, RecastOutsideThePassIsRefusedAndAPersistentAskerIsDropped) {
  test_support::LogRecorder log;
  log.install();
  const uint32_t asker = addClient();
  const uint32_t other = addClient();
  authenticateAndReady(asker);
  authenticateAndReady(other);
  passInProgress(4392, 10000);
  // The values just outside the pass on both sides, 4391 and the excluded end 10000, and two far
  // away. Four such requests are still tolerated.
  for (const uint64_t position : {uint64_t{0}, uint64_t{4391}, uint64_t{10000}, uint64_t{1} << 40}) {
    handle(asker, {recast(position)});
  }
  handle(other, {recast(5856), recast(EndOfSeries)});
  EXPECT_EQ(listed(), (std::vector<uint64_t>{5856}));
  EXPECT_EQ(loadCounter(slot(asker).lostCount), 0u);
  EXPECT_FALSE(hasFlags(slot(asker), RecastRequested));
  EXPECT_FALSE(hasFlags(slot(asker), Dropping));
  // It persists: past the bound it is dropped, with a line naming it.
  for (int request = 0; request < 8; ++request) {
    handle(asker, {recast(20000 + request)});
  }
  // Eight requests outside the pass are tolerated and the ninth drops the client. After the four
  // above that is the fifth of this loop; the last three find it dropping and are not counted, so
  // the line says 9 and not 12.
  EXPECT_TRUE(hasFlags(slot(asker), Dropping));
  EXPECT_FALSE(hasFlags(slot(asker), Ready));
  EXPECT_TRUE(log.logged(u"192.168.0.20/50000: Dropping client: 9 recast requests outside the pass\n"));
  EXPECT_FALSE(hasFlags(slot(other), Dropping));
  EXPECT_EQ(listed(), (std::vector<uint64_t>{5856}));
  test_support::LogRecorder::uninstall();
}

// What one client can ask for in a pass is bounded: no more positions in a series than the
// pass has datagrams, no more than four times that in the whole pass, at most 128 series.
// The bounds start again with the next pass; the end of a cut series still ends it.
struct RecastBound {
  const char* name;
  // The bounds follow from the number of datagrams, rounded up: at 1464 bytes each, 3000 bytes
  // take three, the last one short. That gives 3 positions for a series and 12 for the pass.
  uint64_t passEnd;  // the pass starts at 0
  uint32_t series;
  uint32_t perSeries;  // distinct positions, one byte apart from the series' start on
  uint32_t listedWanted;
  const char16_t* line;
};

class RecastBounds : public SessionLogicTest, public ::testing::WithParamInterface<RecastBound> {};

TEST_P(RecastBounds, AreKeptAndLoggedOnceAndStartAgainWithTheNextPass) {
  const RecastBound& c = GetParam();
  test_support::LogRecorder log;
  log.install();
  const uint32_t client = addClient();
  authenticateAndReady(client);
  passInProgress(0, c.passEnd);
  for (uint32_t series = 0; series < c.series; ++series) {
    for (uint32_t k = 0; k < c.perSeries; ++k) {
      // No position comes twice, so it is the bound and not the merging of equal positions that
      // keeps the list short. With five series of three, 0 to 11 are listed and 12 to 14, the
      // whole fifth series, are ignored.
      handle(client, {recast(static_cast<uint64_t>(series) * c.perSeries + k)});
    }
    handle(client, {recast(EndOfSeries)});
  }
  EXPECT_EQ(listed().size(), c.listedWanted);
  EXPECT_EQ(loadFlags(slot(client)) & (RecastRequested | Dropping), 0u);
  EXPECT_EQ(server.clients.recastRequestCount.load(), 0);
  EXPECT_TRUE(log.logged(c.line));

  passInProgress(0, c.passEnd);
  handle(client, {recast(c.passEnd - 1), recast(EndOfSeries)});
  // The earlier positions are still in the list, as nothing has sent them, so the new pass shows
  // as one entry more. The position asked for, the last byte of the pass, was not used above and
  // cannot be merged with another.
  EXPECT_EQ(listed().size(), c.listedWanted + 1);
  test_support::LogRecorder::uninstall();
}

// Each case reaches one bound before the others. In the last one the pass has 1000 datagrams, so
// neither the positions of a series nor those of the pass come near their bounds, and 130 series
// of one position are cut at 128. The function at the end names the cases in the test output; such
// names may not contain spaces.
INSTANTIATE_TEST_SUITE_P(
    SessionLogic, RecastBounds,
    ::testing::Values(
        // Three datagrams: a series of five lists three.
        RecastBound{"PositionsPerSeries", 3000, 1, 5, 3, u"Ignoring recast requests past 3 in one series\n"},
        // Three datagrams: five series of three list twelve.
        RecastBound{"PositionsPerPass", 3000, 5, 3, 12, u"Ignoring recast requests past 12 in this pass\n"},
        RecastBound{"SeriesPerPass", 1464 * 1000, 130, 1, 128,
                    u"Ignoring recast series past 128 in this pass\n"}),
    [](const ::testing::TestParamInfo<RecastBound>& param) { return std::string(param.param.name); });

TEST_F(SessionLogicTest, SeriesIgnoredWholePastABoundStillWaitsForItsNotice) {
  test_support::LogRecorder log;
  log.install();
  const uint32_t client = addClient();
  authenticateAndReady(client);
  // Three datagrams: a pass bound of twelve positions, reached by four whole series.
  passInProgress(0, 3000);
  for (uint32_t series = 0; series < 4; ++series) {
    handle(client, {recast(0), recast(1464), recast(2928), recast(EndOfSeries)});
  }
  // The service has sent the notice for those.
  clearFlags(slot(client), RecastPending);
  // Both marks are cleared by hand, as no service runs here. When they are found set again below,
  // the ignored series must have set them, and not the four before it.
  multicast.recastWaiting.store(false);

  handle(client, {recast(0), recast(1464)});
  EXPECT_TRUE(hasFlags(slot(client), RecastRequested));
  handle(client, {recast(EndOfSeries)});
  // None of its positions was taken up, yet the client has ended a series and waits for word that
  // it was dealt with. RecastPending and recastWaiting are what lets that notice be sent.
  EXPECT_EQ(loadFlags(slot(client)) & (RecastRequested | RecastPending),
            static_cast<uint32_t>(RecastPending));
  EXPECT_TRUE(multicast.recastWaiting.load());
  EXPECT_EQ(server.clients.recastRequestCount.load(), 0);
  test_support::LogRecorder::uninstall();
}

// An end with no open series must not be counted down: recastRequestCount would fall to -1 and no
// longer tell how many clients have a series open.
TEST_F(SessionLogicTest, EndOfSeriesWithoutRequestsChangesNothing) {
  const uint32_t client = addClient();
  authenticateAndReady(client);
  const uint32_t flagsBefore = loadFlags(slot(client));
  Bytes end(10);
  buildRecastRequest(end.data(), EndOfSeries);
  handle(client, {end});
  EXPECT_EQ(loadFlags(slot(client)), flagsBefore);
  EXPECT_EQ(server.clients.recastRequestCount.load(), 0);
  EXPECT_EQ(loadCounter(slot(client).lostCount), 0u);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SessionLogicTest, BusyCountsOneWaitUntilNotBusy) {
  const uint32_t client = addClient();
  authenticateAndReady(client);
  // A "not busy" without a busy before it must leave the count at 0 and not take it to -1. In the
  // same way the doubled messages below count once: busyCount is the number of busy clients,
  // waitCount how often this one became busy.
  handle(client, {simple(MsgNotBusy)});
  EXPECT_EQ(server.clients.busyCount.load(), 0);
  EXPECT_TRUE(takeEvents().empty());

  handle(client, {simple(MsgBusy), simple(MsgBusy)});
  EXPECT_TRUE(hasFlags(slot(client), Busy));
  EXPECT_EQ(loadCounter(slot(client).waitCount), 1u);
  EXPECT_EQ(server.clients.busyCount.load(), 1);
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientReportedBusy}));

  handle(client, {simple(MsgNotBusy), simple(MsgNotBusy)});
  EXPECT_FALSE(hasFlags(slot(client), Busy));
  EXPECT_EQ(server.clients.busyCount.load(), 0);
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientReportedNotBusy}));
  EXPECT_TRUE(takeReplies(client).empty());
}

TEST_F(SessionLogicTest, StaleInstructionsClearOnlyTheirSendersPendingState) {
  const uint32_t stale = addClient();
  const uint32_t other = addClient();
  authenticateAndReady(stale);
  authenticateAndReady(other);
  setFlags(slot(stale), InstructionsPending);
  setFlags(slot(other), InstructionsPending);
  // The multicast has asked with sequence 8 while the answer below carries 7. The 11 is a mark
  // that differs from the answer's 4096, so any use of the stale range would show.
  multicast.instructionSequence = 8;
  multicast.rangeStart = 11;

  Bytes answer(22);
  buildInstructions(answer.data(), 7, 4096, 1000);
  handle(stale, {answer});
  EXPECT_FALSE(hasFlags(slot(stale), InstructionsPending));
  EXPECT_TRUE(hasFlags(slot(other), InstructionsPending));
  EXPECT_EQ(multicast.rangeStart.load(), 11u);
  EXPECT_EQ(multicast.multicastEvents.wait(0), 0u);
  EXPECT_EQ(takeEvents(), (std::vector<uint32_t>{ClientStateChanged}));

  // Without InstructionsPending even the current sequence is ignored.
  buildInstructions(answer.data(), 8, 4096, 1000);
  handle(stale, {answer});
  EXPECT_EQ(multicast.rangeStart.load(), 11u);
  EXPECT_EQ(multicast.multicastEvents.wait(0), 0u);
}

TEST_F(SessionLogicTest, CurrentInstructionsSetTheRangeAndWakeTheMulticast) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t length;
    uint32_t bit;
    bool pendingCleared;
    uint64_t remaining;
    uint64_t end;
  };
  const Case cases[] = {
      {"a range to send", 4096, 1000, MulticastRangeBit, true, 1000, 5096},
      {"nothing more to send", EndOfSeries, 0, MulticastDoneBit, true, 0, EndOfSeries},
      {"wait for more", 5, 0, MulticastWaitBit, false, 0, 5},
      {"a range past the last position is cut there", EndOfSeries - 10, 100, MulticastRangeBit, true, 10,
       EndOfSeries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t asked = addClient();
    const uint32_t watching = addClient();
    authenticateAndReady(asked);
    authenticateAndReady(watching);
    setFlags(slot(asked), InstructionsPending);
    setFlags(slot(watching), InstructionsPending);
    multicast.instructionSequence = 42;
    Bytes answer(22);
    buildInstructions(answer.data(), 42, c.start, c.length);
    // The wrong length is tried first, on the same client with the right sequence. It must neither
    // wake the multicast nor clear the pending flag, or the proper answer after it would be
    // ignored.
    Bytes wrongLength = answer;
    wrongLength.push_back(0);
    wrongLength[0] = 23;
    handle(asked, {wrongLength});
    EXPECT_EQ(multicast.multicastEvents.wait(0), 0u);

    handle(asked, {answer});
    EXPECT_EQ(multicast.multicastEvents.wait(0), c.bit);
    EXPECT_EQ(multicast.rangeStart.load(), c.start);
    EXPECT_EQ(multicast.sendPosition.load(), c.start);
    EXPECT_EQ(multicast.rangeRemaining.load(), c.remaining);
    EXPECT_EQ(multicast.rangeEnd.load(), c.end);
    EXPECT_EQ(hasFlags(slot(asked), InstructionsPending), !c.pendingCleared);
    // One client's valid answer settles the question for the others as well: the client that only
    // watched loses its flag together with the one that answered.
    EXPECT_EQ(hasFlags(slot(watching), InstructionsPending), !c.pendingCleared);
    // The slots stay in the table from case to case. Without the ready flag they no longer take
    // part, and the next case's two clients are the only ready ones.
    clearFlags(slot(asked), Ready);
    clearFlags(slot(watching), Ready);
  }
}

TEST_F(SessionLogicTest, TypesOutsideTheProtocolShutTheConnectionDown) {
  const uint32_t offender = addClient();
  const uint32_t bystander = addClient();
  authenticateAndReady(bystander);
  handle(offender, {{2, 9}});
  char byte;
  // recv gives 0 when the other side has ended the connection and -1, without waiting, when it is
  // open with nothing to read. peers[0] belongs to the offender, the first client added.
  EXPECT_EQ(recv(peers[0], &byte, 1, MSG_DONTWAIT), 0) << "the connection should have ended";
  EXPECT_EQ(recv(peers[1], &byte, 1, MSG_DONTWAIT), -1) << "the other client keeps its connection";
  EXPECT_TRUE(hasFlags(slot(bystander), Ready));
  EXPECT_TRUE(takeReplies(offender).empty());
}

TEST_F(SessionLogicTest, MessagesWithoutATypeByteAreDroppedAndTheRestServed) {
  const uint32_t client = addClient();
  // A length of 1 covers just the length byte, so there is no type to act on. Such a message is
  // passed over without an answer, and the single refusal belongs to the ready behind it.
  handle(client, {{1}, {1}, simple(MsgReady)});
  EXPECT_EQ(takeReplies(client), (Bytes{2, StatusRefused}));
  char byte;
  EXPECT_EQ(recv(peers[0], &byte, 1, MSG_DONTWAIT), -1) << "the connection stays open";
}

TEST_F(SessionLogicTest, ADroppingClientsMessagesAreNotHandled) {
  const uint32_t client = addClient();
  handle(client, {authenticateMessage(digestFor(client), OperationRestore, "imager")});
  takeReplies(client);
  setFlags(slot(client), Dropping);
  handle(client, {simple(MsgReady)});
  EXPECT_FALSE(hasFlags(slot(client), Ready));
  {
    CriticalSectionHold hold(slot(client).inbox->criticalSection);
    // The message was taken out and thrown away, not left lying: a dropping client keeps no work
    // waiting in its inbox.
    EXPECT_EQ(slot(client).inbox->length(), 0u);
  }
}

TEST_F(SessionLogicTest, EachPassTakesOneMessagePerClientInSlotOrder) {
  const uint32_t first = addClient();
  const uint32_t second = addClient();
  authenticateAndReady(first);
  authenticateAndReady(second);
  // addClient and authenticateAndReady take the codes but leave the clients in the log, so the
  // entries of the preparation are removed here before the order is recorded.
  events.takeClients();
  for (int i = 0; i < 5; ++i) {
    deliver(first, simple(MsgBusy));
    deliver(first, simple(MsgNotBusy));
    deliver(second, simple(MsgBusy));
    deliver(second, simple(MsgNotBusy));
  }
  server.dispatchMessages();
  const std::vector<uint64_t> order = events.takeClients();
  // Every one of the 20 messages changes its client's state and so posts one event, which makes
  // the order of events the order of handling. Both inboxes were full from the start, yet the
  // clients must alternate, beginning with the lower slot.
  ASSERT_EQ(order.size(), 20u);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? slot(first).clientId : slot(second).clientId) << "event " << i;
  }
  EXPECT_EQ(loadCounter(slot(first).waitCount), 5u);
  EXPECT_EQ(loadCounter(slot(second).waitCount), 5u);
}

TEST_F(SessionLogicTest, AClientThatKeepsSendingLetsTheSessionThreadLookAtItsOtherBits) {
  const uint32_t client = addClient();
  authenticateAndReady(client);
  for (int i = 0; i < 50; ++i) {
    deliver(client, simple(MsgBusy));
    deliver(client, simple(MsgNotBusy));
  }
  server.dispatchMessages();
  const uint32_t handledFirst = loadCounter(slot(client).waitCount);
  // 100 messages make 50 waits if all are handled. One call has to stop earlier and leave the bit
  // set for itself, since deliver sets none; without that bit the rest would lie in the inbox
  // until the client sent something more.
  EXPECT_LT(handledFirst, 50u);
  EXPECT_EQ(server.wait(0), MessageArrivedBit) << "the rest must not be forgotten";
  server.dispatchMessages();
  EXPECT_EQ(loadCounter(slot(client).waitCount), 50u);
  EXPECT_EQ(server.wait(0), 0u);
}

// A client whose outbox is above its bound does not read it: its requests wait in its inbox,
// without keeping the session thread busy, while the others are served; once the outbox has
// come down to the bound, the waiting requests are served again in order.
TEST_F(SessionLogicTest, AClientWhoseOutboxIsAboveItsBoundWaitsWhileOthersAreServed) {
  const uint32_t held = addClient();
  const uint32_t served = addClient();
  authenticateAndReady(held);
  authenticateAndReady(served);
  // One byte above the bound is enough to hold the client. Just the number of bytes matters here,
  // not what they are.
  ASSERT_EQ(slot(held).outbox->append(nullptr, OutboxHoldBytes + 1), 1);
  uint8_t request[MaxClientMessage];
  const Bytes unknownName(request, request + buildSessionInfoRequest(request, "other"));
  for (uint32_t index : {held, served}) {
    deliver(index, unknownName);
    deliver(index, unknownName);
  }
  server.dispatchMessages();
  EXPECT_EQ(takeReplies(served), (Bytes{2, StatusNoSuchSession, 2, StatusNoSuchSession}));
  {
    CriticalSectionHold hold(slot(held).outbox->criticalSection);
    EXPECT_EQ(slot(held).outbox->length(), OutboxHoldBytes + 1);
  }
  {
    CriticalSectionHold hold(slot(held).inbox->criticalSection);
    EXPECT_EQ(slot(held).inbox->length(), 2 * unknownName.size());
  }
  EXPECT_EQ(server.wait(0), 0u) << "a held client must not make the session thread spin";

  // Down to its bound, it is served until one reply takes it past the bound again.
  {
    CriticalSectionHold hold(slot(held).outbox->criticalSection);
    // Exactly at the bound the client is served again; the limit is crossed only above it.
    slot(held).outbox->consumeFront(1);
  }
  server.dispatchMessages();
  const Bytes replies = takeReplies(held);
  // The outbox stood at the bound, and one reply of two bytes took it past, so the second request
  // had to wait once more. takeReplies has now emptied the outbox, and the next dispatch answers
  // that request.
  ASSERT_EQ(replies.size(), OutboxHoldBytes + 2);
  EXPECT_EQ(Bytes(replies.end() - 2, replies.end()), (Bytes{2, StatusNoSuchSession}));
  server.dispatchMessages();
  EXPECT_EQ(takeReplies(held), (Bytes{2, StatusNoSuchSession}));
}

// A two-file image: disk.zev and disk.1 of 20000 bytes each; the byte at position p is a
// function of p, so every reply can be checked.
class DataRequestTest : public SessionLogicTest {
 protected:
  static constexpr uint64_t FileSize = 20000;
  static constexpr uint64_t ImageSize = 2 * FileSize;

  // The division by 251 breaks the pattern the low byte would otherwise repeat every 256
  // positions: position 0 gives 0x5A and position 256 gives 0x5B. Data read from a wrong offset
  // therefore shows up even when it is wrong by a multiple of 256.
  static uint8_t imageByte(uint64_t position) {
    return static_cast<uint8_t>((position * 131 + position / 251) ^ 0x5A);
  }

  void SetUp() override {
    // The base goes first, since adding the client further down needs the listener's entry and the
    // password it sets up.
    SessionLogicTest::SetUp();
    char pattern[] = "/tmp/brantis-data-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    writeFile(directory + "/disk.zev", 0);
    writeFile(directory + "/disk.1", FileSize);
    const std::string name = directory + "/disk.zev";
    std::u16string wide(name.begin(), name.end());
    const ImageFileSet::Access hold(server.files);
    ASSERT_EQ(server.files.setFileName(wide.c_str()), Result::Success);
    client = addClient();
    handle(client, {authenticateMessage(digestFor(client), OperationValidate, "checker")});
    ASSERT_EQ(takeReplies(client), (Bytes{2, StatusAccepted}));
  }

  void TearDown() override {
    {
      const ImageFileSet::Access hold(server.files);
      server.files.closeFile();
    }
    std::remove((directory + "/disk.zev").c_str());
    std::remove((directory + "/disk.1").c_str());
    rmdir(directory.c_str());
    SessionLogicTest::TearDown();
  }

  // The position counts from the start of the image, not of the file: the first byte of disk.1 is
  // the byte of position 20000. That lets a request across both files be checked with the same
  // function.
  void writeFile(const std::string& path, uint64_t first) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (uint64_t p = first; p < first + FileSize; ++p) {
      std::fputc(imageByte(p), file);
    }
    std::fclose(file);
  }

  // The count travels in 16 bits, so it has to stay below 65536. The answer may be data or a
  // two-byte status; the caller tells them apart by size.
  Bytes request(uint64_t position, uint32_t count) {
    Bytes message(12);
    buildDataRequest(message.data(), position, static_cast<uint16_t>(count));
    handle(client, {message});
    return takeReplies(client);
  }

  std::string directory;
  uint32_t client = 0;
};

TEST_F(DataRequestTest, RepliesCarryTheRequestedBytesInTheLongForm) {
  struct Case {
    const char* name;
    uint64_t position;
    uint32_t count;
    Bytes header;
  };
  // The long form has the top bit of the first byte set; the seven bits below it and the third
  // byte are the length of the whole reply, its 12 header bytes included. 1000 bytes make 1012,
  // which is 0x3F4, hence 0x83 and 0xF4. The largest count fills all 15 bits, 0x7FFF.
  const Case cases[] = {
      {"100 bytes", 4096, 100, {0x80, 135, 112, 0}},
      {"1000 bytes", 0, 1000, {0x83, 135, 0xF4, 0}},
      {"across the continuation file", FileSize - 100, 200, {0x80, 135, 212, 0}},
      {"the largest count", 1000, MaxDataRequest, {0xFF, 135, 0xFF, 0}},
      {"the last byte", ImageSize - 1, 1, {0x80, 135, 13, 0}},
      {"no bytes", 100, 0, {0x80, 135, 12, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = request(c.position, c.count);
    ASSERT_EQ(reply.size(), DataReplyHeader + c.count);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), c.header);
    EXPECT_EQ(readLe64(reply.data() + 4), c.position);
    uint32_t mismatches = 0;
    // The differing bytes are counted and compared once, so a wrong reply gives one failure and
    // not thousands.
    for (uint32_t i = 0; i < c.count; ++i) {
      mismatches += reply[DataReplyHeader + i] != imageByte(c.position + i);
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(DataRequestTest, UnavailableOrRefusedRequestsGetStatusReplies) {
  struct Case {
    const char* name;
    Bytes message;
    bool authenticated;
    uint8_t status;
  };
  Bytes pastEnd(12), overLong(12), atEnd(12), wrongLength(13), fine(12);
  // Half of this range exists, but a request that runs past the image gets no data at all rather
  // than the part that is there.
  buildDataRequest(pastEnd.data(), ImageSize - 50, 100);
  buildDataRequest(overLong.data(), 0, MaxDataRequest + 1);
  // No bytes at the very end are unavailable, although no bytes within the image are served with
  // an empty reply: the position itself has to lie inside.
  buildDataRequest(atEnd.data(), ImageSize, 0);
  buildDataRequest(wrongLength.data(), 0, 10);
  wrongLength[0] = 13;
  buildDataRequest(fine.data(), 0, 10);
  const Case cases[] = {
      {"past the end", pastEnd, true, StatusDataUnavailable},
      {"a count that does not fit the reply", overLong, true, StatusDataUnavailable},
      {"no bytes at the end", atEnd, true, StatusDataUnavailable},
      {"wrong length", wrongLength, true, StatusRefused},
      {"not authenticated", fine, false, StatusRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot(client).authenticated = c.authenticated;
    handle(client, {c.message});
    EXPECT_EQ(takeReplies(client), (Bytes{2, c.status}));
  }
}

TEST_F(DataRequestTest, TheManifestIsServedOnlyOnAConnectionThatAskedForIt) {
  ASSERT_TRUE(server.manifest.setStateFolder((directory + "/state").c_str()));
  {
    const ImageFileSet::Access hold(server.files);
    server.files.scan();
  }
  ASSERT_TRUE(server.manifest.start(server.files));
  // Bounded at 3000 looks of 10 ms, about thirty seconds. If the worker is still running then, the
  // state checked next is not Ready and the test ends there.
  for (int i = 0; i < 3000 && server.manifest.isRunning(); ++i) {
    sleepMilliseconds(10);
  }
  ASSERT_EQ(server.manifest.capabilities().state, ManifestState::Ready);
  const uint32_t other = addClient();
  handle(other, {authenticateMessage(digestFor(other), OperationRestore, "other")});
  ASSERT_EQ(takeReplies(other), (Bytes{2, StatusAccepted}));

  // Before its discovery a connection gets what any server answers past the image.
  EXPECT_EQ(request(ManifestPieceBase, 33), (Bytes{2, StatusDataUnavailable}));
  EXPECT_EQ(request(ManifestDiscoveryPosition, 68), (Bytes{2, StatusDataUnavailable}));

  // Position and count together make the discovery. The same position with 68, the length of the
  // answer, was treated above as an ordinary request past the image.
  const Bytes answer = request(ManifestDiscoveryPosition, ManifestDiscoveryCount);
  ASSERT_EQ(answer.size(), DataReplyHeader + ManifestCapabilitiesLength);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0x80, 135, 80, 0}));
  EXPECT_EQ(readLe64(answer.data() + 4), ManifestDiscoveryPosition);
  ManifestCapabilities capabilities{};
  ASSERT_EQ(
      readManifestCapabilities(answer.data() + DataReplyHeader, ManifestCapabilitiesLength, &capabilities),
      CapabilitiesCheck::Good);
  EXPECT_EQ(capabilities.state, ManifestState::Ready);
  EXPECT_EQ(capabilities.imageSize, ImageSize);
  EXPECT_EQ(capabilities.blockCount, 1u);

  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t count;
    uint32_t served;  // 0: status 137
  };
  // The image fills one block, so the manifest is one record of 33 bytes. Unlike the image, it
  // serves what there is: from offset 1 a request for 100 bytes gets the remaining 32. From offset
  // 33 on nothing is left and the status comes instead.
  const Case cases[] = {
      {"the whole record", 0, 33, 33},
      {"cut at the manifest's end", 1, 100, 32},
      {"at the end", 33, 1, 0},
      {"far past the end", ManifestPieceRange - 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = request(ManifestPieceBase + c.offset, c.count);
    if (c.served == 0) {
      EXPECT_EQ(reply, (Bytes{2, StatusDataUnavailable}));
      continue;
    }
    ASSERT_EQ(reply.size(), DataReplyHeader + c.served);
    EXPECT_EQ(readLe64(reply.data() + 4), ManifestPieceBase + c.offset);
  }
  // The image is still served as before on the same connection.
  EXPECT_EQ(request(4096, 100).size(), DataReplyHeader + 100);

  // The other client is authenticated and asks for the same piece that was served above, but it
  // never sent the discovery on its own connection, so for it the position is simply past the
  // image.
  Bytes piece(12);
  buildDataRequest(piece.data(), ManifestPieceBase, 33);
  handle(other, {piece});
  EXPECT_EQ(takeReplies(other), (Bytes{2, StatusDataUnavailable}));
  server.manifest.stop();
}

// The discovery is answered even when there is nothing to offer, with a state that says so, which
// lets a client tell this from a server that does not know the question. A piece is still
// unavailable after it.
TEST_F(DataRequestTest, WithoutAManifestTheDiscoverySaysSo) {
  const Bytes answer = request(ManifestDiscoveryPosition, ManifestDiscoveryCount);
  ASSERT_EQ(answer.size(), DataReplyHeader + ManifestCapabilitiesLength);
  ManifestCapabilities capabilities{};
  ASSERT_EQ(
      readManifestCapabilities(answer.data() + DataReplyHeader, ManifestCapabilitiesLength, &capabilities),
      CapabilitiesCheck::Good);
  EXPECT_EQ(capabilities.state, ManifestState::Unavailable);
  EXPECT_EQ(request(ManifestPieceBase, 33), (Bytes{2, StatusDataUnavailable}));
}

TEST_F(DataRequestTest, TheSetIsBackWhereItWasAfterEveryRequest) {
  struct Case {
    const char* name;
    uint64_t position;
    uint32_t count;
  };
  const Case requests[] = {
      {"served", 30000, 500}, {"past the end", ImageSize - 10, 100}, {"at the end", ImageSize, 1}};
  for (const Case& r : requests) {
    SCOPED_TRACE(r.name);
    // A position within the first file, the border between the two files, and the end of the
    // image, where the next read gives nothing.
    for (uint64_t standing : {uint64_t{12345}, FileSize, ImageSize}) {
      SCOPED_TRACE(standing);
      {
        const ImageFileSet::Access hold(server.files);
        server.files.scan();
        ASSERT_EQ(server.files.seekTo(0), Result::Success);  // moveTo needs an open file
        ASSERT_EQ(server.files.moveTo(standing), Result::Success);
      }
      // The reply does not matter here. A request moves the shared set to read from it, and a
      // multicast reading on from its old place would send wrong bytes if the set were left
      // elsewhere, also after a request that failed.
      request(r.position, r.count);
      const ImageFileSet::Access hold(server.files);
      ASSERT_TRUE(server.files.isOpen());
      EXPECT_EQ(server.files.tell(), standing);
      // tell() reports a number; reading the next byte shows that the files themselves are back in
      // place, and in the right one of the two.
      uint8_t next = 0;
      const ImageReadResult read = server.files.read(&next, 1);
      if (standing < ImageSize) {
        EXPECT_EQ(read.bytesRead, 1u);
        EXPECT_EQ(next, imageByte(standing));
      } else {
        EXPECT_EQ(read.bytesRead, 0u);
      }
    }
  }
}

TEST_F(DataRequestTest, AClosedSetStaysClosed) {
  {
    const ImageFileSet::Access hold(server.files);
    server.files.closeFile();
  }
  // The position lies in the continuation file, so the handler has to open the set by itself, move
  // past the first file, and close everything again afterwards.
  const Bytes reply = request(FileSize + 7, 3);
  ASSERT_EQ(reply.size(), DataReplyHeader + 3);
  EXPECT_EQ(reply[DataReplyHeader], imageByte(FileSize + 7));
  const ImageFileSet::Access hold(server.files);
  EXPECT_FALSE(server.files.isOpen());
}

TEST_F(DataRequestTest, NoByteOfAnImageThatChangedIsServed) {
  {
    // As the start of the server leaves the set: scanned anew and watched.
    const ImageFileSet::Access hold(server.files);
    // Watching begins before the new scan, so a write that falls between the two is not missed.
    ASSERT_TRUE(server.files.watchForChanges());
    ASSERT_EQ(server.files.rescan(), Result::Success);
  }
  ASSERT_EQ(request(100, 10).size(), DataReplyHeader + 10);
  // Another program rewrites a byte of the continuation file in place.
  FILE* file = std::fopen((directory + "/disk.1").c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  // The byte there was 0xF5, so the content really changes while the file's size stays the same: a
  // check of sizes alone would not notice it.
  std::fputc(0, file);
  std::fclose(file);
  EXPECT_EQ(request(100, 10), (Bytes{2, StatusDataUnavailable})) << "not even from the unchanged file";
  EXPECT_EQ(request(FileSize, 10), (Bytes{2, StatusDataUnavailable}));
}

}  // namespace
}  // namespace brantis
