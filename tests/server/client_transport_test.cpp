#include "server/client_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/ipv4_address.h"
#include "platform/memory.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/spin_gate.h"
#include "server/window_messages.h"
#include "support/locked_buffer.h"

namespace brantis {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr auto WaitLimit = 10s;
// How long a check that nothing more arrives looks; a fault shows within it, a correct
// transport never fails it.
constexpr int SettleMs = 100;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Holds one critical section on a thread of its own, and runs jobs there while it holds it.
// Each lock the test takes lives on its own thread, so no thread ever holds two at once.
class LockHolder {
 public:
  explicit LockHolder(CriticalSection& section) : section_(section), thread_([this] { serve(); }) {}
  ~LockHolder() {
    if (held_) {
      leave();
    }
    run([this] { done_ = true; });
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void enter() {
    run([this] { section_.enter(); });
    held_ = true;
  }
  void leave() {
    run([this] { section_.leave(); });
    held_ = false;
  }
  // Runs the job on the holder's thread and returns when it is done.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> hold(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(hold, [this] { return !job_; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!done_) {
      changed_.wait(hold, [this] { return static_cast<bool>(job_); });
      std::function<void()> job = job_;
      hold.unlock();
      job();
      hold.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  CriticalSection& section_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool held_ = false;
  bool done_ = false;
  std::thread thread_;
};

template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the transport hands to the front-end: log lines and client events.
class Observer {
 public:
  static void takeLine(void* context, char16_t* line) {
    auto* self = static_cast<Observer*>(context);
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->lines_.emplace_back(line);
    }
    release(line);
  }

  static void takeMessage(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message != MSG_CLIENT_EVENT) {
      return;
    }
    auto* self = static_cast<Observer*>(context);
    const auto* snapshot = reinterpret_cast<const ClientSnapshot*>(lParam);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->codes_.push_back(static_cast<uint32_t>(wParam));
    if (snapshot != nullptr && wParam == ClientAdded) {
      self->added_.push_back(snapshot->peerAddress);
    }
    if (snapshot != nullptr && wParam == ClientRemoved) {
      self->goneReasons_.push_back(snapshot->goneReason);
    }
  }

  // The reasons of the removals, in the order they were posted.
  std::vector<uint32_t> goneReasons() {
    std::lock_guard<std::mutex> hold(mutex_);
    return goneReasons_;
  }

  int count(uint32_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    int found = 0;
    for (uint32_t seen : codes_) {
      found += seen == code ? 1 : 0;
    }
    return found;
  }

  bool logged(const std::u16string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::u16string& line : lines_) {
      if (line.find(text) != std::u16string::npos) {
        return true;
      }
    }
    return false;
  }

  int linesWith(const std::u16string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    int found = 0;
    for (const std::u16string& line : lines_) {
      found += line.find(text) != std::u16string::npos ? 1 : 0;
    }
    return found;
  }

  std::vector<sockaddr_storage> addedAddresses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return added_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> lines_;
  std::vector<uint32_t> codes_;
  std::vector<sockaddr_storage> added_;
  std::vector<uint32_t> goneReasons_;
};

// A raw client of the control port, written for the test.
class Peer {
 public:
  Peer() = default;
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // From 127.0.0.1, or from the loopback address `source` (host order) when it is not 0.
  bool connectTo(uint32_t port, int receiveBuffer = 0, uint32_t source = 0) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) {
      return false;
    }
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return false;
      }
    }
    if (receiveBuffer != 0) {
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    // Every send goes out as its own segment.
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
  }

  // Creates the socket without connecting it, so that the descriptor exists before the
  // process runs out of them.
  bool open() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    return socket_ >= 0;
  }

  bool connectOpened(uint32_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
  }

  // Sends what the connection takes without waiting; the number of bytes that went.
  size_t sendWithoutWaiting(const Bytes& bytes) {
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
  }

  bool sendBytes(const Bytes& bytes) {
    return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until `wanted` bytes arrived in all, the connection ended, or the wait ran out.
  Bytes receive(size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (received_.size() < wanted && std::chrono::steady_clock::now() < deadline) {
      if (!readSome(50)) {
        break;
      }
    }
    return received_;
  }

  // Bytes that arrive within a short look, on top of those already read.
  size_t lateBytes() {
    const size_t before = received_.size();
    readSome(SettleMs);
    return received_.size() - before;
  }

  // True when the server ended the connection within the wait.
  bool seesEnd() {
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) {
        uint8_t scratch[256];
        const ssize_t got = ::recv(socket_, scratch, sizeof(scratch), 0);
        if (got <= 0) {
          return true;
        }
      }
    }
    return false;
  }

  uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    const linger abort{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close();
  }

  void close() {
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }

 private:
  // False when the connection ended.
  bool readSome(int timeoutMs) {
    pollfd entry{socket_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) {
      return true;
    }
    uint8_t scratch[512];
    const ssize_t got = ::recv(socket_, scratch, sizeof(scratch), 0);
    if (got <= 0) {
      return false;
    }
    received_.insert(received_.end(), scratch, scratch + got);
    return true;
  }

  int socket_ = -1;
  Bytes received_;
};

// Lowers the soft descriptor limit to just above the descriptors open now and takes every
// free one below it, so that the next accept fails with EMFILE; release gives them back and
// restores the limit (the destructor too, should a test end early).
class DescriptorFill {
 public:
  DescriptorFill() = default;
  ~DescriptorFill() { release(); }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  bool fill() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      return false;
    }
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare < 0) {
      return false;
    }
    taken_.push_back(spare);
    // Descriptors are handed out lowest first: the one just opened is near the top, and the
    // gaps below it are few.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(spare) + 32;
    if (lowered.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      return false;
    }
    lowered_ = true;
    taken_.reserve(taken_.size() + 1024);
    for (int i = 0; i < 1024; ++i) {
      const int more = ::dup(spare);
      if (more < 0) {
        return errno == EMFILE;
      }
      taken_.push_back(more);
    }
    return false;
  }

  void release() {
    for (int descriptor : taken_) {
      ::close(descriptor);
    }
    taken_.clear();
    if (lowered_) {
      setrlimit(RLIMIT_NOFILE, &saved_);
      lowered_ = false;
    }
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> taken_;
};

class TransportWithoutEvent : public ClientTransport {
 public:
  TransportWithoutEvent() : ClientTransport(WithoutEvent{}) {}
};

class ClientTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(&Observer::takeLine, &observer);
    installWindowMessageSink(&Observer::takeMessage, &observer);
  }

  void TearDown() override {
    stop();
    installWindowMessageSink(nullptr, nullptr);
    installLogSink(nullptr, nullptr);
  }

  // Opens a listener on a port the system chooses and runs both threads, as a session does.
  void start() {
    port = 0;
    ASSERT_TRUE(transport.openListener(table, port));
    transport.owner.store(&arrived);
    ASSERT_TRUE(transport.startAcceptThread());
    ASSERT_TRUE(transport.startSendThread());
  }

  void stop() {
    transport.stopSendThread();
    transport.stopAcceptThread();
  }

  uint32_t clientCount() {
    SharedHold hold(table);
    return table.clientSlots.count() == 0 ? 0 : table.clientSlots.count() - 1;
  }

  // Connects a peer and waits until the transport has added it.
  std::unique_ptr<Peer> connectPeer(int receiveBuffer = 0) {
    const uint32_t before = clientCount();
    auto peer = std::make_unique<Peer>();
    EXPECT_TRUE(peer->connectTo(port, receiveBuffer));
    EXPECT_TRUE(eventually([&] { return clientCount() == before + 1; }));
    return peer;
  }

  Bytes inbox(uint32_t index) {
    SharedHold hold(table);
    if (index >= table.clientSlots.count()) {
      return {};
    }
    LockedBuffer* buffer = table.clientSlots[index].inbox;
    CriticalSectionHold bytesHold(buffer->criticalSection);
    return Bytes(buffer->storage(), buffer->storage() + buffer->length());
  }

  // Bytes the server's end of the connection holds that the transport has not read yet.
  int unreadAtServer(uint32_t index) {
    SharedHold hold(table);
    int pending = 0;
    ioctl(socketOf(table.sockets[index]), FIONREAD, &pending);
    return pending;
  }

  bool writableAtServer(uint32_t index) {
    SharedHold hold(table);
    pollfd entry{socketOf(table.sockets[index]), POLLOUT, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

  // Takes everything the inbox holds, as the session thread would one message at a time.
  Bytes takeInbox(uint32_t index) {
    SharedHold hold(table);
    LockedBuffer* buffer = table.clientSlots[index].inbox;
    CriticalSectionHold bytesHold(buffer->criticalSection);
    Bytes taken(buffer->storage(), buffer->storage() + buffer->length());
    buffer->consumeFront(buffer->length());
    return taken;
  }

  uint32_t outboxLength(uint32_t index) {
    SharedHold hold(table);
    LockedBuffer* buffer = table.clientSlots[index].outbox;
    CriticalSectionHold bytesHold(buffer->criticalSection);
    return buffer->length();
  }

  bool queue(uint32_t index, const Bytes& bytes) {
    SharedHold hold(table);
    return table.queueMessage(table.clientSlots[index], bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  Observer observer;
  EventFlags arrived;
  // The table keeps a reference to the transport's flags; the transport goes first, stopping
  // its threads while the table still exists.
  ClientTable table{transport};
  ClientTransport transport;
  uint32_t port = 0;
};

TEST_F(ClientTransportTest, ListenerOnPortZeroWritesBackTheChosenPortAndAcceptsClients) {
  start();
  EXPECT_NE(port, 0u);
  EXPECT_EQ(transport.lastError.load(), 0u);
  auto peer = connectPeer();
  EXPECT_TRUE(eventually([&] { return observer.count(ClientAdded) == 1; }));
}

TEST_F(ClientTransportTest, FixedPortInUseLogsBindFailure) {
  ClientTransport otherTransport;
  ClientTable otherTable{otherTransport};
  uint32_t taken = 0;
  ASSERT_TRUE(otherTransport.openListener(otherTable, taken));

  uint32_t requested = taken;
  EXPECT_FALSE(transport.openListener(table, requested));
  EXPECT_EQ(requested, taken);
  EXPECT_EQ(transport.lastError.load(), static_cast<uint32_t>(EADDRINUSE));
  EXPECT_TRUE(observer.logged(wide("bind failed with error: " + std::to_string(EADDRINUSE) + "\n")));
  otherTransport.closeListener();
}

TEST_F(ClientTransportTest, RestartedListenerRebindsItsFixedPortAtOnce) {
  start();
  {
    auto peer = connectPeer();
    ASSERT_TRUE(peer->sendBytes({2, 4}));
    ASSERT_TRUE(eventually([&] { return inbox(1).size() == 2; }));
    stop();
    // The server closed first, so its end of the connection lingers on the port.
    EXPECT_TRUE(peer->seesEnd());
  }
  uint32_t again = port;
  EXPECT_TRUE(transport.openListener(table, again));
  EXPECT_EQ(again, port);
}

TEST_F(ClientTransportTest, TransportWithoutItsEventRefusesToListen) {
  TransportWithoutEvent broken;
  ClientTable brokenTable{broken};
  uint32_t chosen = 0;
  EXPECT_FALSE(broken.openListener(brokenTable, chosen));
  EXPECT_EQ(broken.lastError.load(), TransportNoEvent);
}

TEST_F(ClientTransportTest, Ipv4ClientOnTheDualStackListenerAppearsAsMappedAddress) {
  start();
  {
    SharedHold hold(table);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(socketOf(table.sockets[0]), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    if (bound.ss_family != AF_INET6) {
      GTEST_SKIP() << "no IPv6 on this host: the listener is IPv4 only";
    }
  }
  auto peer = connectPeer();
  ASSERT_TRUE(eventually([&] { return observer.addedAddresses().size() == 1; }));
  sockaddr_storage address = observer.addedAddresses()[0];
  EXPECT_EQ(address.ss_family, AF_INET6);
  EXPECT_TRUE(isIpv4Mapped(address));
  ASSERT_TRUE(toIpv4(address));
  const auto& plain = reinterpret_cast<const sockaddr_in&>(address);
  EXPECT_EQ(ntohl(plain.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(plain.sin_port), peer->localPort());
}

TEST_F(ClientTransportTest, TwoMessagesInOneSegmentBothReachTheInboxAndSignalTheOwner) {
  start();
  auto peer = connectPeer();
  ASSERT_TRUE(peer->sendBytes({2, 8, 2, 128}));
  EXPECT_EQ(arrived.wait(10000) & MessageArrivedBit, MessageArrivedBit);
  EXPECT_TRUE(eventually([&] { return inbox(1).size() == 4; }));
  EXPECT_EQ(inbox(1), (Bytes{2, 8, 2, 128}));
}

TEST_F(ClientTransportTest, MessageSplitOverThreeSegmentsIsDeliveredOnceWhenComplete) {
  start();
  auto peer = connectPeer();
  const Bytes message{10, 7, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes parts[] = {{10, 7, 1}, {2, 3, 4, 5}, {6, 7, 8}};
  for (const Bytes& part : parts) {
    EXPECT_TRUE(inbox(1).empty());
    arrived.drain();
    ASSERT_TRUE(peer->sendBytes(part));
    ASSERT_TRUE(eventually([&] { return unreadAtServer(1) == 0; }));
  }
  EXPECT_EQ(arrived.wait(10000) & MessageArrivedBit, MessageArrivedBit);
  ASSERT_TRUE(eventually([&] { return !inbox(1).empty(); }));
  EXPECT_EQ(inbox(1), message);
}

struct LostFramingCase {
  const char* name;
  Bytes sent;
  Bytes delivered;  // the complete messages before the framing was lost
};

void PrintTo(const LostFramingCase& value, std::ostream* out) { *out << value.name; }

class LostFramingTest : public ClientTransportTest, public ::testing::WithParamInterface<LostFramingCase> {};

TEST_P(LostFramingTest, PendingInputIsDiscardedAndTheConnectionStaysOpen) {
  start();
  auto peer = connectPeer();
  ASSERT_TRUE(peer->sendBytes(GetParam().sent));
  ASSERT_TRUE(eventually([&] { return unreadAtServer(1) == 0; }));

  // A valid message sent while the discard is still under way may go with it; the next one
  // then starts a clean stream.
  const Bytes valid{3, 4, 5};
  const size_t prefix = GetParam().delivered.size();
  // Read off the socket is not yet in the inbox: the messages before the loss come first.
  ASSERT_TRUE(eventually([&] { return inbox(1).size() >= prefix; }));
  for (int attempt = 0; attempt < 20 && inbox(1).size() == prefix; ++attempt) {
    ASSERT_TRUE(peer->sendBytes(valid));
    for (int look = 0; look < 100 && inbox(1).size() == prefix; ++look) {
      std::this_thread::sleep_for(5ms);
    }
  }
  const Bytes got = inbox(1);
  ASSERT_GT(got.size(), prefix);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(prefix)), GetParam().delivered);
  ASSERT_EQ((got.size() - prefix) % valid.size(), 0u);
  for (size_t at = prefix; at < got.size(); at += valid.size()) {
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + valid.size())),
              valid);
  }
  EXPECT_EQ(clientCount(), 1u);
  EXPECT_EQ(observer.count(ClientRemoved), 0);
}

INSTANTIATE_TEST_SUITE_P(BadLengthBytes, LostFramingTest,
                         ::testing::Values(LostFramingCase{"zero", {0, 5, 5}, {}},
                                           LostFramingCase{"sixtyFive", {65, 1, 2, 3}, {}},
                                           LostFramingCase{"farAbove", {200, 1}, {}},
                                           LostFramingCase{"afterAGoodMessage", {2, 9, 0, 7, 7}, {2, 9}}),
                         [](const ::testing::TestParamInfo<LostFramingCase>& param) {
                           return param.param.name;
                         });

struct LeavingCase {
  const char* name;
  Bytes sentBeforeLeaving;
  bool reset;  // leaves with a reset rather than an orderly close
};

void PrintTo(const LeavingCase& value, std::ostream* out) { *out << value.name; }

class LeavingPeerTest : public ClientTransportTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingPeerTest, CostsOnlyItselfAndPostsOneRemoval) {
  start();
  auto leaving = connectPeer();
  auto staying = connectPeer();
  if (!GetParam().sentBeforeLeaving.empty()) {
    ASSERT_TRUE(leaving->sendBytes(GetParam().sentBeforeLeaving));
  }
  if (GetParam().reset) {
    leaving->reset();
  } else {
    leaving->close();
  }
  EXPECT_TRUE(eventually([&] { return clientCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return observer.count(ClientRemoved) == 1; }));
  // Only a failed connection is worth a line; an orderly end is not.
  EXPECT_EQ(observer.logged(wide("Dropping client due to error: -1. (" + std::to_string(ECONNRESET) + ")\n")),
            GetParam().reset);
  EXPECT_EQ(observer.goneReasons(), std::vector<uint32_t>{GetParam().reset ? GoneFailed : GoneClosed});

  ASSERT_TRUE(staying->sendBytes({2, 7}));
  EXPECT_TRUE(eventually([&] { return inbox(1) == Bytes{2, 7}; }));
  ASSERT_TRUE(queue(1, {2, 128}));
  EXPECT_EQ(staying->receive(2), (Bytes{2, 128}));
  EXPECT_EQ(observer.count(ClientRemoved), 1);
}

INSTANTIATE_TEST_SUITE_P(Leaving, LeavingPeerTest,
                         ::testing::Values(LeavingCase{"betweenMessages", {}, false},
                                           LeavingCase{"midMessage", {10, 1, 2, 3}, false},
                                           LeavingCase{"byReset", {}, true}),
                         [](const ::testing::TestParamInfo<LeavingCase>& param) { return param.param.name; });

struct ResetBurstCase {
  const char* name;
  uint32_t addresses;   // 127.0.0.1 and the ones after it
  uint32_t resetsEach;  // connections from each, every one reset at once
};

void PrintTo(const ResetBurstCase& value, std::ostream* out) { *out << value.name; }

class ResetBurstTest : public ClientTransportTest, public ::testing::WithParamInterface<ResetBurstCase> {};

// A stranger resetting connection after connection gets one line per address for a few
// seconds, while every removal still reaches the front-end.
TEST_P(ResetBurstTest, LogsTheFirstDropOfEachAddressAndRemovesEveryOne) {
  start();
  for (uint32_t address = 0; address < GetParam().addresses; ++address) {
    for (uint32_t reset = 0; reset < GetParam().resetsEach; ++reset) {
      Peer peer;
      ASSERT_TRUE(peer.connectTo(port, 0, INADDR_LOOPBACK + address));
      ASSERT_TRUE(eventually([&] { return clientCount() == 1; }));
      peer.reset();
      ASSERT_TRUE(eventually([&] { return clientCount() == 0; }));
    }
  }
  const int dropped = static_cast<int>(GetParam().addresses * GetParam().resetsEach);
  EXPECT_TRUE(eventually([&] { return observer.count(ClientRemoved) == dropped; }));
  EXPECT_EQ(observer.linesWith(u"Dropping client due to error: -1."), static_cast<int>(GetParam().addresses));
  EXPECT_EQ(observer.linesWith(u"not logged since"), 0);
  // The removals whose line was held back say why all the same.
  EXPECT_EQ(observer.goneReasons(), std::vector<uint32_t>(static_cast<size_t>(dropped), GoneFailed));
}

INSTANTIATE_TEST_SUITE_P(Resets, ResetBurstTest,
                         ::testing::Values(ResetBurstCase{"oneAddress", 1, 6},
                                           ResetBurstCase{"threeAddresses", 3, 3}),
                         [](const ::testing::TestParamInfo<ResetBurstCase>& param) {
                           return param.param.name;
                         });

struct StopCase {
  const char* name;
  uint32_t clients;
  uint32_t alreadyDropping;  // slots marked Dropping before the stop, from slot 1
};

void PrintTo(const StopCase& value, std::ostream* out) { *out << value.name; }

class StopWithClientsTest : public ClientTransportTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWithClientsTest, PostsOneRemovalPerLiveClientAndEmptiesTheTable) {
  start();
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < GetParam().clients; ++i) {
    peers.push_back(connectPeer());
  }
  ASSERT_TRUE(
      eventually([&] { return observer.count(ClientAdded) == static_cast<int>(GetParam().clients); }));
  {
    SharedHold hold(table);
    for (uint32_t index = 1; index <= GetParam().alreadyDropping; ++index) {
      setFlags(table.clientSlots[index], Dropping);
    }
  }
  stop();
  EXPECT_EQ(observer.count(ClientRemoved), static_cast<int>(GetParam().clients - GetParam().alreadyDropping));
  EXPECT_EQ(observer.goneReasons(),
            std::vector<uint32_t>(GetParam().clients - GetParam().alreadyDropping, GoneServerStopped));
  EXPECT_EQ(table.clientSlots.count(), 0u);
  EXPECT_EQ(table.sockets.count(), 0u);
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->seesEnd());
  }
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWithClientsTest,
                         ::testing::Values(StopCase{"tenClients", 10, 0},
                                           StopCase{"oneAlreadyDropping", 3, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return param.param.name; });

TEST_F(ClientTransportTest, LongReplyGoesOutInPiecesBetweenOtherClientsMessages) {
  start();
  auto first = connectPeer();
  auto second = connectPeer();
  // Two whole pieces and a short one.
  constexpr uint32_t Length = 2 * SendPieceSize + 44;
  Bytes reply(Length);
  for (size_t i = 0; i < reply.size(); ++i) {
    reply[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const Bytes other(20, 0x5A);

  // Holding a client's outbox lock stops the send thread on that client in the middle of its
  // pass, which shows what each pass sent.
  SharedHold hold(table);
  LockHolder firstLock(table.clientSlots[1].outbox->criticalSection);
  LockHolder secondLock(table.clientSlots[2].outbox->criticalSection);

  secondLock.enter();
  ASSERT_TRUE(table.queueMessage(table.clientSlots[1], reply.data(), Length));
  EXPECT_EQ(first->receive(SendPieceSize).size(), SendPieceSize);
  EXPECT_EQ(first->lateBytes(), 0u);

  secondLock.run([&] { EXPECT_TRUE(table.queueMessage(table.clientSlots[2], other.data(), 20)); });
  firstLock.enter();
  secondLock.leave();
  EXPECT_EQ(second->receive(20), other);
  EXPECT_EQ(first->lateBytes(), 0u);

  secondLock.enter();
  firstLock.leave();
  EXPECT_EQ(first->receive(2 * SendPieceSize).size(), 2 * SendPieceSize);
  EXPECT_EQ(first->lateBytes(), 0u);

  secondLock.leave();
  EXPECT_EQ(first->receive(Length), reply);
}

TEST_F(ClientTransportTest, ClientThatNeverReadsDoesNotHoldUpOthers) {
  start();
  auto stalled = connectPeer(4096);
  auto reading = connectPeer();
  const Bytes flood(512 * 1024, 0x33);
  ASSERT_TRUE(queue(1, flood));
  ASSERT_TRUE(eventually([&] { return !writableAtServer(1); }));
  ASSERT_TRUE(queue(2, {2, 128}));
  EXPECT_EQ(reading->receive(2), (Bytes{2, 128}));

  ASSERT_TRUE(reading->sendBytes({2, 5}));
  EXPECT_TRUE(eventually([&] { return inbox(2) == Bytes{2, 5}; }));
  {
    SharedHold hold(table);
    LockedBuffer* outbox = table.clientSlots[1].outbox;
    CriticalSectionHold bytesHold(outbox->criticalSection);
    EXPECT_GT(outbox->length(), 0u);
  }
  EXPECT_EQ(clientCount(), 2u);
  EXPECT_EQ(observer.count(ClientRemoved), 0);
}

TEST_F(ClientTransportTest, EveryClientIsWatchedAlsoBeyondTheThousandAndTwentyFourth) {
  constexpr uint32_t Clients = 1100;
  // Both ends of every connection live in this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = 2 * Clients + 64;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < needed) {
    GTEST_SKIP() << "too few descriptors allowed for " << Clients << " loopback connections";
  }
  start();
  std::vector<std::unique_ptr<Peer>> peers;
  // Spread over a hundred loopback addresses: none of them authenticates, and one address may
  // keep only a few such connections.
  for (uint32_t i = 0; i < Clients; ++i) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->connectTo(port, 0, (127u << 24) + (1u << 16) + 1 + i % 100));
  }
  ASSERT_TRUE(eventually([&] { return clientCount() == Clients; }));
  ASSERT_TRUE(peers.back()->sendBytes({2, 8}));
  EXPECT_TRUE(eventually([&] { return inbox(Clients) == Bytes{2, 8}; }));
  ASSERT_TRUE(queue(Clients, {2, 128}));
  EXPECT_EQ(peers.back()->receive(2), (Bytes{2, 128}));
}

constexpr uint32_t Loopback = 0x7F000001;

// A connection that has not authenticated within its bound is closed, also one that keeps
// dribbling bytes of a message it never ends; an authenticated one stays. The closing is logged
// with the address, and close together the lines are held back and counted.
TEST_F(ClientTransportTest, ConnectionsThatDoNotAuthenticateInTimeAreClosed) {
  transport.authenticationLimitMs = 300;
  start();
  auto idle = connectPeer();
  auto dribbling = connectPeer();
  auto member = connectPeer();
  {
    SharedHold hold(table);
    markAuthenticated(table.clientSlots[3]);
  }
  const uint16_t memberPort = member->localPort();
  bool dribbled = true;
  for (int piece = 0; piece < 20 && dribbled; ++piece) {
    dribbled = dribbling->sendBytes({piece == 0 ? uint8_t{40} : uint8_t{'x'}});
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle->seesEnd());
  EXPECT_TRUE(dribbling->seesEnd());
  EXPECT_TRUE(eventually([&] { return clientCount() == 1; }));
  EXPECT_EQ(observer.count(ClientRemoved), 2);
  EXPECT_GE(observer.linesWith(u"Closing the connection: not authenticated within 0 s"), 1);
  EXPECT_EQ(observer.goneReasons(), std::vector<uint32_t>(2, GoneTimedOut));
  ASSERT_TRUE(member->sendBytes({2, 8}));
  EXPECT_TRUE(eventually([&] { return inbox(1) == Bytes{2, 8}; }));
  SharedHold hold(table);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(table.clientSlots[1].peerAddress).sin_port),
            memberPort);
}

// One address may keep only a few connections that have not authenticated; more are closed at
// accept, with one line. Others addresses are not held up, and a connection that authenticated
// no longer counts.
TEST_F(ClientTransportTest, AnAddressKeepsOnlyAFewConnectionsThatHaveNotAuthenticated) {
  transport.unauthenticatedPerAddress = 4;
  start();
  std::vector<std::unique_ptr<Peer>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(connectPeer());
  }
  std::vector<std::unique_ptr<Peer>> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(refused.back()->connectTo(port));
    EXPECT_TRUE(refused.back()->seesEnd());
  }
  EXPECT_EQ(clientCount(), 4u);
  EXPECT_EQ(observer.linesWith(u"127.0.0.1/"), 1);
  EXPECT_EQ(observer.linesWith(
                u"Connection closed at once: 4 connections from this address have not authenticated"),
            1);

  auto neighbour = std::make_unique<Peer>();
  ASSERT_TRUE(neighbour->connectTo(port, 0, Loopback + 1));
  EXPECT_TRUE(eventually([&] { return clientCount() == 5; }));
  {
    SharedHold hold(table);
    markAuthenticated(table.clientSlots[1]);
  }
  auto admitted = connectPeer();
  EXPECT_EQ(clientCount(), 6u);
  EXPECT_EQ(observer.count(ClientRemoved), 0);
}

// The usual soft limit of 1024 descriptors would stop the server near a thousand clients; the
// listener's set-up raises it to the hard limit.
TEST_F(ClientTransportTest, OpeningTheListenerRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 1024) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit lowered = saved;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  start();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

// Out of descriptors, accept fails and the connection stays pending, so the listener stays
// readable: the transport must not try again at once, and says so once per shortage, while the
// clients it has go on being served. Once descriptors are free the waiting client gets in; a
// later shortage is a new one and is reported again.
TEST_F(ClientTransportTest, AcceptOutOfDescriptorsBacksOffLogsOnceAndRecovers) {
  const std::u16string failure =
      wide("Incoming client connection failed with error: " + std::to_string(EMFILE));
  start();
  auto served = connectPeer();
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    Peer waiting;
    ASSERT_TRUE(waiting.open());
    DescriptorFill fill;
    ASSERT_TRUE(fill.fill());
    ASSERT_TRUE(waiting.connectOpened(port));
    ASSERT_TRUE(eventually([&] { return observer.linesWith(failure) >= episode; }));
    ASSERT_TRUE(served->sendBytes({2, 7}));
    EXPECT_TRUE(eventually([&] { return takeInbox(1) == Bytes{2, 7}; }));
    // Trying at every poll would log thousands of lines in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * SettleMs));
    EXPECT_EQ(observer.linesWith(failure), episode);
    EXPECT_EQ(clientCount(), 1u);

    fill.release();
    ASSERT_TRUE(eventually([&] { return clientCount() == 2; }));
    ASSERT_TRUE(waiting.sendBytes({2, 8}));
    EXPECT_TRUE(eventually([&] { return inbox(2) == Bytes{2, 8}; }));
    waiting.close();
    ASSERT_TRUE(eventually([&] { return clientCount() == 1; }));
  }
}

// Nobody takes messages off the inbox here: the transport stops reading at the bound and TCP
// holds the rest, while another client is still read. Taking the messages lets every byte in,
// in order.
TEST_F(ClientTransportTest, AClientWhoseInboxIsFullIsNoLongerReadUntilItDrains) {
  start();
  auto flooding = connectPeer();
  auto other = connectPeer();
  Bytes flood;
  for (uint32_t i = 0; flood.size() < 4 * InboxHoldBytes; ++i) {
    flood.insert(flood.end(), {4, 3, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  }
  size_t sent = 0;
  auto sendMore = [&] {
    if (sent < flood.size()) {
      sent += flooding->sendWithoutWaiting(Bytes(flood.begin() + static_cast<long>(sent), flood.end()));
    }
  };
  ASSERT_TRUE(eventually([&] {
    sendMore();
    return inbox(1).size() > InboxHoldBytes;
  }));
  for (int look = 0; look < SettleMs; ++look) {
    sendMore();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(inbox(1).size(), InboxHoldBytes + ReceiveChunkBytes);
  EXPECT_GT(unreadAtServer(1), 0);
  ASSERT_TRUE(other->sendBytes({2, 5}));
  EXPECT_TRUE(eventually([&] { return inbox(2) == Bytes{2, 5}; }));

  Bytes received;
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  while (received.size() < flood.size() && std::chrono::steady_clock::now() < deadline) {
    sendMore();
    const Bytes taken = takeInbox(1);
    received.insert(received.end(), taken.begin(), taken.end());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(received, flood);
  EXPECT_EQ(observer.count(ClientRemoved), 0);
}

// The session thread leaves a client whose outbox is above its bound unserved; the send thread
// wakes it when that outbox has come down to the bound.
TEST_F(ClientTransportTest, AnOutboxThatComesDownToItsBoundWakesTheSessionThread) {
  start();
  constexpr uint32_t Above = 400000;  // more than the connection itself holds
  auto slow = connectPeer(4096);
  ASSERT_TRUE(queue(1, Bytes(OutboxHoldBytes + Above, 0x44)));
  ASSERT_TRUE(eventually([&] { return !writableAtServer(1); }));
  EXPECT_GT(outboxLength(1), OutboxHoldBytes);
  arrived.drain();
  EXPECT_GE(slow->receive(Above).size(), Above);
  EXPECT_TRUE(eventually([&] { return outboxLength(1) <= OutboxHoldBytes; }));
  EXPECT_EQ(arrived.wait(10000) & MessageArrivedBit, MessageArrivedBit);
}

}  // namespace
}  // namespace brantis
