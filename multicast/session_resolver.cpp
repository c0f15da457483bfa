#include "multicast/session_resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "multicast/room_forward.h"
#include "multicast/room_registry.h"
#include "platform/clock.h"
#include "platform/datagram_destination.h"
#include "platform/ipv4_address.h"
#include "platform/local_datagram.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/wildcard_socket.h"
#include "protocol/resolver_datagrams.h"
#include "server/log.h"

namespace brantis {

namespace {

void resolverEntry(void* owner) {
  auto* resolver = static_cast<SessionResolver*>(owner);
  resolver->resolverThread.waitUntilStarted(0);
  resolver->runResolver();
  resolver->resolverThread.markFinished();
}

// A room takes as many handed-on look-ups as the system queues for a local datagram socket
// (net.unix.max_dgram_qlen, 10 by default); the look-ups beyond are dropped, and their clients
// repeat them. Said at most this often.
constexpr uint64_t FullRoomLogIntervalTicks = 10 * CounterFrequency;

void noteFullRoom(uint64_t& loggedAt) {
  const uint64_t now = readCounter();
  if (loggedAt == 0 || now - loggedAt >= FullRoomLogIntervalTicks) {
    loggedAt = now;
    logMessage(LogLevel::Warning,
               u"resolver dropped a look-up for another room of this host: its queue is full\n");
  }
}

void closeResolverSocket(Socket socket) {
  if (socket != InvalidSocket) {
    ::shutdown(socket, SHUT_RDWR);
    closeSocket(socket);
  }
}

// The resolver's own options; context is the resolver. The socket is published by an exchange,
// as the stop's wake takes it by one: either the wake comes later and shuts this socket down,
// or this exchange reads the wake's and the stop flag set before it is seen by the receive loop.
int setUpResolver(Socket socket, void* context) {
  closeResolverSocket(static_cast<SessionResolver*>(context)->resolverSocket.exchange(socket));
  const int one = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ? lastSocketError() : 0;
}

// The line logged when the socket could not be opened at the given step (one %d or %u: the
// error); null when it opened.
const char16_t* openFailureFormat(WildcardStep step) {
  switch (step) {
    case WildcardStep::Opened:
      return nullptr;
    case WildcardStep::Resolve:
      return u"resolver getaddrinfo failed with error: %d\n";
    case WildcardStep::Create:
      return u"resolver socket failed with error: %d\n";
    case WildcardStep::SetUp:
      return u"resolver unable to share address. (%u)\n";
    case WildcardStep::DualStack:
      return u"resolver socketopt IP6only fail: %d\n";
    case WildcardStep::Bind:
      return u"resolver bind failed with error: %d\n";
  }
  return nullptr;
}

}  // namespace

SessionResolver::SessionResolver(char* const& name, const std::atomic<uint32_t>& port)
    : sessionName(name), tcpPort(port) {}

SessionResolver::~SessionResolver() { stop(); }

bool SessionResolver::start(uint32_t port) {
  if (resolverThread.isRunning()) {
    return false;
  }
  resolverPort = port;
  // The room is registered here, by the thread that configured the server, with the session
  // name as it is at the start; the resolver thread takes it over and closes it at its end.
  room_ = openRoom();
  if (!resolverThread.start(resolverEntry, this)) {
    if (room_ != InvalidSocket) {
      closeSocket(room_);
    }
    room_ = InvalidSocket;
    return false;
  }
  return true;
}

void SessionResolver::stop() {
  // The wake takes the socket and shuts it down, which ends a blocked receive. It is closed
  // only once the thread has finished: closed under the thread, its descriptor could be
  // reused by another thread's socket before the thread's next call on it.
  Socket taken = InvalidSocket;
  resolverThread.stop(
      [&] {
        taken = resolverSocket.exchange(InvalidSocket);
        if (taken != InvalidSocket) {
          ::shutdown(taken, SHUT_RDWR);
        }
      },
      [&] {
        closeResolverSocket(taken);
        taken = InvalidSocket;
      });
  // A socket no wake took: the thread was not started, or published it after the wake.
  closeResolverSocket(resolverSocket.exchange(InvalidSocket));
}

// This room's registration, or (without a session name, or when another process holds the
// name) an unbound local socket that still hands other rooms' look-ups on; InvalidSocket when
// neither could be made.
Socket SessionResolver::openRoom() {
  int error = 0;
  if (sessionName != nullptr) {
    const Socket room = registerRoom(resolverPort, sessionName, &error);
    if (room != InvalidSocket) {
      return room;
    }
    logMessage(LogLevel::Warning,
               u"resolver room not registered (%d): look-ups for this session that another server of this "
               u"host takes go unanswered\n",
               error);
  }
  const Socket unbound = openLocalDatagram(nullptr, 0, &error);
  if (unbound == InvalidSocket) {
    logMessage(LogLevel::Error, u"resolver cannot hand look-ups to other rooms (%d)\n", error);
  }
  return unbound;
}

void SessionResolver::answer(Socket socket, const sockaddr* peer, socklen_t peerLength,
                             const in6_addr& local) {
  uint8_t answer[ResolverAnswerLength];
  buildResolverAnswer(answer, tcpPort.load());
  const int error = sendFromAddress(socket, family_, answer, sizeof answer, peer, peerLength, local);
  if (error != 0) {
    logMessage(LogLevel::Error, u"Resolver sentto error %u\n", static_cast<unsigned>(error));
  }
}

// A look-up that another resolver of this host took for this room: answered from the resolver
// socket, which is bound to the same port, from the address the client sent to.
void SessionResolver::serveForward(Socket socket, Socket room, uint8_t* message) {
  const int64_t received = receiveLocalDatagram(room, message, MaxRoomForwardLength);
  RoomForward forward;
  if (received < 0 || received > MaxRoomForwardLength ||
      !readRoomForward(message, static_cast<uint32_t>(received), &forward) ||
      !lookupNamesSession(forward.lookup, forward.lookupLength, sessionName) ||
      !sessionAccepting.load(std::memory_order_acquire)) {
    return;
  }
  sockaddr_storage client{};
  std::memcpy(&client, &forward.client, sizeof forward.client);
  if (family_ == AF_INET && !toIpv4(client)) {
    return;
  }
  answer(socket, reinterpret_cast<const sockaddr*>(&client),
         family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), forward.local);
}

void SessionResolver::runResolver() {
  // The room was registered before the port is bound, so that whoever finds the port held by a
  // server of this host finds its room too (the start checks tell them from other programs).
  const Socket room = room_;
  room_ = InvalidSocket;
  auto* buffer = static_cast<uint8_t*>(allocate(ResolverBufferSize));
  auto* message = static_cast<uint8_t*>(allocate(MaxRoomForwardLength));
  if (buffer == nullptr || message == nullptr) {
    release(buffer);
    release(message);
    if (room != InvalidSocket) {
      closeSocket(room);
    }
    return;
  }
  uint64_t fullRoomLoggedAt = 0;
  const WildcardOutcome opened =
      openWildcardSocket(SOCK_DGRAM, 0, IPPROTO_UDP, resolverPort, setUpResolver, this);
  const char16_t* failure = openFailureFormat(opened.step);
  const Socket socket = opened.socket;
  if (failure == nullptr && socket != InvalidSocket) {
    // Without them every datagram counts as sent to this host, and answers leave from the
    // address the system picks: a broadcast look-up may then be answered twice.
    family_ = boundFamily(socket);
    reportDestinations(socket, family_);
  }

  while (failure == nullptr && socket != InvalidSocket) {
    // A stop that came before the socket was published found nothing to shut down; the
    // thread must not block in a receive nobody will wake. The resolver's own stop is no
    // failure and logs nothing.
    if (resolverThread.stopping.load() != 0) {
      break;
    }
    // The stop's shut-down wakes the wait through the resolver socket. Should the wait itself
    // fail, the receive below blocks as it would without a room.
    SocketWaitEntry entries[2] = {{socket, SocketWaitReadable, 0}, {room, SocketWaitReadable, 0}};
    if (room != InvalidSocket && waitForSockets(entries, 2, -1) > 0 && entries[0].revents == 0) {
      serveForward(socket, room, message);
      continue;
    }
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    DatagramDestination destination;
    const int64_t received =
        receiveWithDestination(socket, buffer, ResolverBufferSize - 1, &sender, &senderLength, &destination);
    // The stop's shut-down wakes the receive with 0 bytes (or, should it come between the wait
    // and the receive, with an error of the shut-down socket): either is the stop, not a failure.
    // Any other receive error ends the thread with its line.
    if (received < 0) {
      const int error = lastSocketError();
      if (error == EINTR) {
        continue;
      }
      if (resolverThread.stopping.load() == 0) {
        logMessage(LogLevel::Error, u"recvfrom error %u\n", static_cast<unsigned>(error));
      }
      break;
    }
    if (received == 0 && resolverThread.stopping.load() != 0) {
      break;
    }
    // An empty datagram, like any other malformed look-up, is ignored: anyone can send one,
    // and it must not end the look-ups of every other client. An oversized datagram reports
    // its whole length through MSG_TRUNC and fails the length rule in the same way.
    const auto length = static_cast<size_t>(received);
    if (length > MaxLookupLength) {
      continue;
    }
    if (!lookupNamesSession(buffer, static_cast<uint32_t>(length), sessionName)) {
      // Of the rooms that share this port, only one takes a datagram sent to this host, and
      // it may be for another room: handed on, that room answers. A broadcast reaches every
      // room, and each answers only its own name.
      if (destination.unicast && room != InvalidSocket &&
          forwardLookup(room, resolverPort, buffer, static_cast<uint32_t>(length), sender,
                        destination.local) == EAGAIN) {
        noteFullRoom(fullRoomLoggedAt);
      }
      continue;
    }
    // Until the session takes connections a client is better left to repeat its look-up.
    if (!sessionAccepting.load(std::memory_order_acquire)) {
      continue;
    }
    answer(socket, reinterpret_cast<const sockaddr*>(&sender), senderLength, destination.local);
  }

  if (room != InvalidSocket) {
    closeSocket(room);
  }
  if (failure != nullptr) {
    logMessage(LogLevel::Error, failure, opened.error);
  }
  release(buffer);
  release(message);
}

}  // namespace brantis
