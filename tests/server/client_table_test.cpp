/*
 * Drives ClientTable with real sockets: socket pairs where any connection will do, loopback TCP
 * where local addresses or TCP options are read back. The table keeps two parallel arrays, slots
 * and poll entries, with the listener at index 0 and clients from index 1, and the tests check
 * that both stay in step. Here the arrays grow, shrink and are freed under an ExclusiveHold, while
 * passes that only change flags or queue messages run under a SharedHold. Events reach the
 * fixture's sink, which keeps their codes and snapshot copies for the tests to take.
 */
#include "server/client_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/client_event_queue.h"
#include "server/client_events.h"
#include "server/event_flags.h"
#include "server/window_messages.h"

namespace brantis {
namespace {

// Used for entry 0 only; a client's entry gets 0x100 from addClient.
constexpr uint16_t ListenerRequestedEvents = 0x300;

// A loopback listener of the given family on a system-chosen port; -1 when the host lacks it.
Socket openLoopbackListener(int family, sockaddr_storage* bound) {
  const Socket listener = socket(family, SOCK_STREAM, 0);
  if (listener < 0) {
    return InvalidSocket;
  }
  // The port stays 0 from the zeroing, which asks the system for a free one; the real port is read
  // back at the end.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0) {
    // The caller receives only InvalidSocket, so nobody else could close this one.
    close(listener);
    return InvalidSocket;
  }
  // getsockname reads this as the size of the buffer and writes back the size of the address, so
  // it is widened from the bind length to the whole storage.
  length = sizeof(*bound);
  getsockname(listener, reinterpret_cast<sockaddr*>(bound), &length);
  return listener;
}

// Records the client event codes posted while a test runs and keeps a copy of each snapshot.
// Entry 0 holds the listener as the transport sets it up.
class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installWindowMessageSink(&ClientTableTest::record, this);
    addListenerEntry();
  }

  void TearDown() override {
    {
      // The arrays go before the sockets are closed, so no entry still refers to a closed
      // descriptor. The inner block lets go of the table before the closing starts.
      ExclusiveHold hold(table);
      table.freeArrays();
    }
    for (Socket socket : opened_) {
      close(socket);
    }
    // Removed while the test object still exists, as record would otherwise be handed a pointer to
    // a destroyed one.
    installWindowMessageSink(nullptr, nullptr);
  }

  static void record(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* self = static_cast<ClientTableTest*>(context);
    if (message == MSG_CLIENT_EVENT) {
      EXPECT_TRUE(self->queue_.pushCopy(*reinterpret_cast<const ClientSnapshot*>(lParam)));
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->codes_.push_back(static_cast<uint32_t>(wParam));
    }
  }

  // Empties the list as it returns it, so a call sees only the codes posted since the one before.
  std::vector<uint32_t> takeCodes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(codes_, {});
  }

  // takeCodes leaves these snapshots alone: a test that wants only those of a later step must
  // clear the queue as well.
  ClientEventQueue queue_;

  // Fills both arrays directly instead of through addClient, so no identifier is used up and no
  // event is posted: the first client then gets identifier 1 at index 1. It also serves to start a
  // new session after freeArrays.
  void addListenerEntry() {
    ExclusiveHold hold(table);
    ASSERT_NE(table.clientSlots.appendZeroed(), nullptr);
    PollEntry* entry = table.sockets.appendZeroed();
    ASSERT_NE(entry, nullptr);
    entry->socket = InvalidPollHandle;
    entry->requestedEvents = ListenerRequestedEvents;
  }

  // Hands the socket to TearDown for closing and returns it, so the call can wrap the one that
  // opens it. An invalid socket may pass through as well, since close then merely fails.
  Socket track(Socket socket) {
    opened_.push_back(socket);
    return socket;
  }

  // A connected pair; the first end goes into the table, the second is the client's.
  std::pair<Socket, Socket> socketPair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    return {track(ends[0]), track(ends[1])};
  }

  // The server's end of a TCP connection to the listener, and the client's end.
  std::pair<Socket, Socket> connectTo(Socket listener, const sockaddr_storage& bound) {
    // The family comes from the address, not from the listener, which lets an IPv4 client reach a
    // dual-stack IPv6 listener.
    const Socket client = track(socket(bound.ss_family, SOCK_STREAM, 0));
    const socklen_t length = bound.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The system completes the connection in the listener's backlog, so one thread can connect
    // first and accept afterwards without blocking itself.
    EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&bound), length), 0) << errno;
    return {track(accept(listener, nullptr, nullptr)), client};
  }

  // Returns addClient's result, which is 0 on success. The defaults, a zeroed address with an IPv4
  // length, serve the tests that do not look at the address.
  uint32_t add(Socket socket, const sockaddr_storage& address = sockaddr_storage{},
               uint32_t length = sizeof(sockaddr_in)) {
    ExclusiveHold hold(table);
    return table.addClient(socket, address, length);
  }

  // The client's end is not returned but stays open in opened_, so the connection does not end
  // during the test.
  uint32_t addPairedClient() { return add(socketPair().first); }

  // Declared before the table because members are built in order and the table's initializer uses
  // it.
  EventFlags sendWake;
  ClientTable table{sendWake};

 private:
  std::vector<Socket> opened_;
  std::mutex mutex_;
  std::vector<uint32_t> codes_;
};

TEST_F(ClientTableTest, AddedClientTakesTheNextSlotWithItsSocketAndAddress) {
  sockaddr_storage address{};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(50000);
  inet_pton(AF_INET, "192.168.0.20", &in->sin_addr);
  const Socket socket = socketPair().first;
  ASSERT_EQ(add(socket, address, sizeof(sockaddr_in)), 0u);

  // Two entries, as the listener's counts too.
  ASSERT_EQ(table.clientSlots.count(), 2u);
  ASSERT_EQ(table.sockets.count(), 2u);
  const ClientSlot& slot = table.clientSlots[1];
  EXPECT_EQ(slot.clientId, 1u);
  EXPECT_EQ(socketOf(table.sockets[1]), socket);
  EXPECT_EQ(table.sockets[1].requestedEvents, 0x100);
  // The whole record can be compared because the address was zeroed before it was filled in.
  EXPECT_EQ(std::memcmp(&slot.peerAddress, &address, sizeof(address)), 0);
  EXPECT_EQ(slot.peerAddressLength, sizeof(sockaddr_in));
  ASSERT_NE(slot.inbox, nullptr);
  ASSERT_NE(slot.outbox, nullptr);
  EXPECT_EQ(slot.inbox->growthStep(), 64u);
  EXPECT_EQ(slot.outbox->growthStep(), 64u);
  // A new client starts with no flags, so passes over Ready clients skip it at first.
  EXPECT_EQ(loadFlags(slot), 0u);

  EXPECT_EQ(takeCodes(), std::vector<uint32_t>{ClientAdded});
  ClientSnapshot* snapshot = queue_.takeFront();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->clientId, 1u);
  EXPECT_EQ(std::memcmp(&snapshot->peerAddress, &address, sizeof(address)), 0);
  freeClientSnapshot(snapshot);
}

TEST_F(ClientTableTest, OversizedAddressLengthIsHeldToTheRecord) {
  sockaddr_storage address{};
  ASSERT_EQ(add(socketPair().first, address, 4096), 0u);
  // 4096 is far more than the record holds. Stored as given, it would lead whoever reads the
  // address by its length past the end of the record.
  EXPECT_EQ(table.clientSlots[1].peerAddressLength, sizeof(sockaddr_storage));
}

TEST_F(ClientTableTest, IdentifiersAreNeverReusedAlsoAcrossFreedTables) {
  ASSERT_EQ(addPairedClient(), 0u);
  ASSERT_EQ(addPairedClient(), 0u);
  EXPECT_EQ(table.clientSlots[1].clientId, 1u);
  EXPECT_EQ(table.clientSlots[2].clientId, 2u);
  {
    ExclusiveHold hold(table);
    table.removeSlot(2);
  }
  ASSERT_EQ(addPairedClient(), 0u);
  // Index and identifier part here: the place of client 2 is filled again, but by client 3.
  EXPECT_EQ(table.clientSlots[2].clientId, 3u);

  // A new session frees the arrays and starts again from the listener entry.
  {
    ExclusiveHold hold(table);
    table.freeArrays();
  }
  EXPECT_EQ(table.clientSlots.count(), 0u);
  EXPECT_EQ(table.sockets.count(), 0u);
  addListenerEntry();
  ASSERT_EQ(addPairedClient(), 0u);
  // The counter outlives freeArrays: 4 follows 3 although the arrays were rebuilt from nothing.
  EXPECT_EQ(table.clientSlots[1].clientId, 4u);
}

TEST_F(ClientTableTest, RemovalShiftsLaterSlotsAndSocketsTogether) {
  std::vector<Socket> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(socketPair().first);
    ASSERT_EQ(add(sockets.back()), 0u);
  }
  {
    ExclusiveHold hold(table);
    // Client 3 moves from index 3 to index 2 in both arrays and keeps its identifier. An index
    // therefore names a client only as long as the table is held.
    table.removeSlot(2);
    table.removeSlot(9);  // no such slot: nothing happens
  }
  ASSERT_EQ(table.clientSlots.count(), 3u);
  ASSERT_EQ(table.sockets.count(), 3u);
  EXPECT_EQ(table.clientSlots[1].clientId, 1u);
  EXPECT_EQ(socketOf(table.sockets[1]), sockets[0]);
  EXPECT_EQ(table.clientSlots[2].clientId, 3u);
  EXPECT_EQ(socketOf(table.sockets[2]), sockets[2]);
}

TEST_F(ClientTableTest, RemovingASlotGivesBackItsCounts) {
  struct Case {
    uint32_t flags;
    int32_t busyAfter;
    int32_t recastAfter;
  };
  // Both counts start at 1, so 0 means the slot gave its share back and 1 means it was left alone.
  // Busy answers for busyCount and RecastRequested for recastRequestCount; RecastPending and
  // Dropping answer for neither, as the last case shows.
  const Case cases[] = {
      {Ready | Busy | RecastRequested, 0, 0},
      {Ready | Busy, 0, 1},
      {Ready | RecastRequested | RecastPending, 1, 0},
      {Ready | RecastPending | Dropping, 1, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(addPairedClient(), 0u);
    setFlags(table.clientSlots[1], c.flags);
    // Set again in each round, because the case before may have left either count at 0.
    table.busyCount = 1;
    table.recastRequestCount = 1;
    {
      ExclusiveHold hold(table);
      table.removeSlot(1);
    }
    EXPECT_EQ(table.busyCount.load(), c.busyAfter) << std::hex << c.flags;
    EXPECT_EQ(table.recastRequestCount.load(), c.recastAfter) << std::hex << c.flags;
    // Only the listener is left, so the next round's client lands at index 1 again.
    EXPECT_EQ(table.clientSlots.count(), 1u);
  }
}

TEST_F(ClientTableTest, FreeingTenClientsEmptiesTheTableAndItsCounts) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(addPairedClient(), 0u);
    // Queued bytes and a busy state must go with the slot.
    uint8_t message[] = {2, 134};
    EXPECT_TRUE(
        table.queueMessage(table.clientSlots[table.clientSlots.count() - 1], message, sizeof(message)));
  }
  // The flag and the count are set as a pair: freeing the Busy slot must bring the count from 1
  // back to 0.
  setFlags(table.clientSlots[3], Busy);
  table.busyCount = 1;
  EXPECT_EQ(takeCodes(), std::vector<uint32_t>(10, ClientAdded));
  {
    ExclusiveHold hold(table);
    table.freeArrays();
  }
  EXPECT_EQ(table.clientSlots.count(), 0u);
  EXPECT_EQ(table.sockets.count(), 0u);
  EXPECT_EQ(table.busyCount.load(), 0);
  // Removal events are the transport's business.
  EXPECT_TRUE(takeCodes().empty());
}

TEST_F(ClientTableTest, CountReadyCountsOnlyReadyClients) {
  // The listener's slot is in the table already and must not be counted.
  EXPECT_EQ(table.countReady(), 0u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(addPairedClient(), 0u);
  }
  setFlags(table.clientSlots[1], Ready);
  // Flags without Ready do not count, and the client at index 3 has no flags at all, which leaves
  // the clients at 1 and 4.
  setFlags(table.clientSlots[2], InfoAckPending | OpRestore);
  setFlags(table.clientSlots[4], Ready | Busy);
  EXPECT_EQ(table.countReady(), 2u);
}

TEST_F(ClientTableTest, ClearReadyFlagsTouchesOnlyReadyClientsAndPostsEach) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(addPairedClient(), 0u);
  }
  // Drops the three ClientAdded codes, so the later check sees only what clearReadyFlags posts.
  takeCodes();
  setFlags(table.clientSlots[1], Ready | InstructionsPending | OpRestore);
  setFlags(table.clientSlots[2], InstructionsPending);
  setFlags(table.clientSlots[3], Ready | InstructionsPending | Busy);
  queue_.clear();
  {
    // A shared hold is enough, as flags change in place and no slot moves. clearReadyFlags is
    // called with the hold already taken, unlike countReady and markMulticastAckPending, which are
    // called here without one.
    SharedHold hold(table);  // the dispatcher's hold
    table.clearReadyFlags(InstructionsPending);
  }
  EXPECT_EQ(loadFlags(table.clientSlots[1]), Ready | OpRestore);
  // This client is not Ready, so it keeps the flag and gets no event: two codes for three clients.
  EXPECT_EQ(loadFlags(table.clientSlots[2]), InstructionsPending);
  EXPECT_EQ(loadFlags(table.clientSlots[3]), Ready | Busy);
  EXPECT_EQ(takeCodes(), (std::vector<uint32_t>{ClientStateChanged, ClientStateChanged}));
  const uint64_t expectedIds[] = {1, 3};
  for (uint64_t id : expectedIds) {
    ClientSnapshot* snapshot = queue_.takeFront();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->clientId, id);
    // The snapshot must be made after the flag is cleared, or a front-end would be shown the old
    // state.
    EXPECT_EQ(snapshot->flags & InstructionsPending, 0u);
    freeClientSnapshot(snapshot);
  }
}

TEST_F(ClientTableTest, MarkMulticastAckPendingMarksOnlyReadyClients) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(addPairedClient(), 0u);
  }
  takeCodes();
  setFlags(table.clientSlots[1], Ready);
  setFlags(table.clientSlots[3], Ready | OpValidate);
  table.markMulticastAckPending();
  EXPECT_EQ(loadFlags(table.clientSlots[1]), Ready | MulticastAckPending);
  EXPECT_EQ(loadFlags(table.clientSlots[2]), 0u);
  EXPECT_EQ(loadFlags(table.clientSlots[3]), Ready | OpValidate | MulticastAckPending);
  // The client at index 2 is not Ready, so three clients give two events, one for each slot that
  // was marked.
  EXPECT_EQ(takeCodes(), (std::vector<uint32_t>{ClientStateChanged, ClientStateChanged}));
}

TEST_F(ClientTableTest, QueueMessageAppendsWholeAndWakesTheSendThread) {
  ASSERT_EQ(addPairedClient(), 0u);
  ClientSlot& slot = table.clientSlots[1];
  const uint8_t first[] = {2, 128};
  const uint8_t second[] = {6, 6, 1, 0, 0, 0};
  EXPECT_TRUE(table.queueMessage(slot, first, sizeof(first)));
  EXPECT_TRUE(table.queueMessage(slot, second, sizeof(second)));
  // A wait of 0 only looks. Both messages set the same bit, so two calls leave one wake-up, and
  // the send thread must take all that is queued when it wakes.
  EXPECT_EQ(sendWake.wait(0), 0x2u);
  // The outbox has a lock of its own, separate from the table's; it is held so that length and
  // bytes are read as one state.
  CriticalSectionHold hold(slot.outbox->criticalSection);
  // 2 + 6 bytes: the messages lie back to back with nothing between them.
  ASSERT_EQ(slot.outbox->length(), 8u);
  EXPECT_EQ(std::memcmp(slot.outbox->storage(), first, 2), 0);
  EXPECT_EQ(std::memcmp(slot.outbox->storage() + 2, second, 6), 0);
}

TEST_F(ClientTableTest, QueueMessageToADroppingClientQueuesNothingAndWakesNobody) {
  ASSERT_EQ(addPairedClient(), 0u);
  ClientSlot& slot = table.clientSlots[1];
  // Dropping outweighs Ready: the call returns false and leaves both the outbox and the wake bits
  // untouched.
  setFlags(slot, Ready | Dropping);
  const uint8_t status[] = {2, 137};
  EXPECT_FALSE(table.queueMessage(slot, status, sizeof(status)));
  EXPECT_EQ(sendWake.wait(0), 0u);
  EXPECT_EQ(slot.outbox->length(), 0u);
}

TEST_F(ClientTableTest, DisconnectClientShutsDownOnlyTheNamedConnection) {
  const auto [served, peer] = socketPair();
  ASSERT_EQ(add(served), 0u);
  char byte = 0;

  table.disconnectClient(77);
  // EAGAIN means the connection is open with nothing to read; a result of 0 would mean that the
  // other end had shut down. No client has the identifier 77, so the call must change nothing.
  EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(table.clientSlots.count(), 2u);

  table.disconnectClient(1);
  pollfd watch{peer, POLLIN, 0};
  // Waits up to five seconds for the end of the stream to show, so the recv after it, which does
  // not wait, cannot look too early and get EAGAIN.
  ASSERT_EQ(poll(&watch, 1, 5000), 1);
  EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0);
  // The slot stays until the transport notices the end.
  EXPECT_EQ(table.clientSlots.count(), 2u);
  EXPECT_EQ(loadFlags(table.clientSlots[1]), 0u);
}

TEST_F(ClientTableTest, LocalAddressesAreCollectedOncePerIpv4Address) {
  sockaddr_storage bound{};
  const Socket listener = track(openLoopbackListener(AF_INET, &bound));
  ASSERT_NE(listener, InvalidSocket);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(add(connectTo(listener, bound).first), 0u);
  }
  GrowArray<sockaddr_storage> list(ClientTableGrowStep);
  ASSERT_TRUE(list.append(sockaddr_storage{}));  // left over from before: replaced

  ASSERT_TRUE(table.collectLocalAddresses(list));
  ASSERT_EQ(list.count(), 1u);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&list[0]);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(in->sin_port, reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

  // A plain IPv6 connection has no IPv4 interface to offer.
  sockaddr_storage bound6{};
  const Socket listener6 = openLoopbackListener(AF_INET6, &bound6);
  // The skip comes after the IPv4 checks, so those have run even on a host without IPv6.
  if (listener6 == InvalidSocket) {
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  track(listener6);
  ASSERT_EQ(add(connectTo(listener6, bound6).first), 0u);
  ASSERT_TRUE(table.collectLocalAddresses(list));
  // The IPv4 clients are still in the table, so one entry stays and the IPv6 client adds none.
  EXPECT_EQ(list.count(), 1u);
}

TEST_F(ClientTableTest, MappedIpv4ConnectionCountsAsIpv4) {
  const Socket listener = track(socket(AF_INET6, SOCK_STREAM, 0));
  if (listener < 0) {
    GTEST_SKIP() << "no IPv6 on this host";
  }
  const int off = 0;
  // Must come before bind, after which the option can no longer be changed. With it off, the
  // listener also takes IPv4 clients, whose addresses appear in the mapped form ::ffff:a.b.c.d.
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(listener, 4) != 0) {
    GTEST_SKIP() << "no dual-stack listener on this host";
  }
  socklen_t length = sizeof(any);
  // Overwrites the wildcard address with the bound one, so any.sin6_port now holds the port that
  // the system chose.
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
  sockaddr_storage target{};
  auto* in = reinterpret_cast<sockaddr_in*>(&target);
  // An IPv4 target makes connectTo open an IPv4 client, although the listener is an IPv6 socket.
  in->sin_family = AF_INET;
  in->sin_port = any.sin6_port;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(add(connectTo(listener, target).first), 0u);

  GrowArray<sockaddr_storage> list(ClientTableGrowStep);
  ASSERT_TRUE(table.collectLocalAddresses(list));
  ASSERT_EQ(list.count(), 1u);
  const auto* local = reinterpret_cast<const sockaddr_in*>(&list[0]);
  // The accepted socket reports its local end as a mapped IPv6 address, so the table has to turn
  // it into a plain IPv4 one before listing it.
  EXPECT_EQ(local->sin_family, AF_INET);
  EXPECT_EQ(ntohl(local->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(local->sin_port, any.sin6_port);
}

// Ten probes a second apart after the idle time, and the same limit for a connection that has
// data unacknowledged (which keep-alive alone never probes): a cut link is dropped in time
// either way. Past the system's own retransmission limit the user time-out stays unset, so a
// long idle time never keeps a dead link longer than the system would.
TEST_F(ClientTableTest, KeepAliveTimingReachesEveryClientSocket) {
  struct Case {
    uint32_t seconds;
    int idle;
    int userTimeoutMs;
  };
  // The user time-out is (idle + 10) * 1000 ms: 60 gives 70000 and 889 gives 899000. For 890 it
  // would be 900000, and there it is left at 0. An idle time of 0 is raised to 1, which gives
  // 11000, and 100000 is cut to 32767, the most that Linux takes for TCP_KEEPIDLE.
  const Case cases[] = {{60, 60, 70000},    {1800, 1800, 0}, {0, 1, 11000},
                        {889, 889, 899000}, {890, 890, 0},   {100000, 32767, 0}};
  sockaddr_storage bound{};
  const Socket listener = track(openLoopbackListener(AF_INET, &bound));
  ASSERT_NE(listener, InvalidSocket);
  std::vector<Socket> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(connectTo(listener, bound).first);
    ASSERT_EQ(add(served.back()), 0u);
  }
  // All cases run on the same two sockets, so one with no time-out must reset what the one before
  // it set: 1800 has to replace the 70000 left by 60 with 0.
  for (const Case& c : cases) {
    table.setKeepAlive(c.seconds);
    for (Socket socket : served) {
      int value = 0;
      socklen_t size = sizeof(value);
      ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
      EXPECT_EQ(value, 1);
      ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
      EXPECT_EQ(value, c.idle) << c.seconds;
      ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size), 0);
      EXPECT_EQ(value, 1);
      ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &value, &size), 0);
      EXPECT_EQ(value, 10);
      // This option is an unsigned number of milliseconds; 0 leaves the limit to the system.
      unsigned int timeout = 0;
      socklen_t timeoutSize = sizeof(timeout);
      ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &timeoutSize), 0);
      EXPECT_EQ(timeout, static_cast<unsigned int>(c.userTimeoutMs)) << c.seconds;
    }
  }
}

TEST_F(ClientTableTest, PassesRunWhileClientsComeAndGo) {
  constexpr int Rounds = 300;
  std::atomic<bool> done{false};
  // The table never looks at the connection itself here, so every client may share one.
  const Socket socket = socketPair().first;
  std::thread arrivals([&] {
    for (int i = 0; i < Rounds; ++i) {
      // Taken anew in each round, so the other thread's passes can get in between two changes.
      ExclusiveHold hold(table);
      table.addClient(socket, sockaddr_storage{}, sizeof(sockaddr_in));
      // The count includes the listener: the sixth entry causes the oldest client, at index 1, to
      // be removed, which leaves five. The later slots shift down each time, and that is what the
      // passes have to withstand.
      if (table.clientSlots.count() > 5) {
        table.removeSlot(1);
      }
    }
    done = true;
  });
  const uint8_t message[] = {2, 136};
  uint32_t passes = 0;
  // The limit on passes keeps the loop finite even if done is slow to be set.
  while (!done.load() && passes < 1000000) {
    ++passes;
    {
      // One hold covers both reading the count and using the slots: between two holds a removal
      // could shift the slots and make an index wrong.
      SharedHold hold(table);
      for (uint32_t i = 1; i < table.clientSlots.count(); ++i) {
        setFlags(table.clientSlots[i], Ready);
        table.queueMessage(table.clientSlots[i], message, sizeof(message));
      }
    }
    // Called after the shared hold is let go, so here the pass and the count meet a table that the
    // other thread may be changing.
    table.markMulticastAckPending();
    EXPECT_LE(table.countReady(), 5u);
  }
  arrivals.join();
  // After the join no other thread touches the table, so it can be read without a hold.
  EXPECT_LE(table.clientSlots.count(), 6u);
  EXPECT_EQ(table.clientSlots.count(), table.sockets.count());
}

}  // namespace
}  // namespace brantis
