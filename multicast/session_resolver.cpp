// The session-name resolver's thread: it answers look-ups for this session on the resolver
// port with the TCP port of the control connections.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "platform/socket.h"
#include "platform/wildcard_socket.h"
#include "protocol/resolver_datagrams.h"
#include "server/log.h"
#include "server/multicast_server.h"
#include "support/memory.h"

namespace brantis {

namespace {

void resolverEntry(void* owner) {
  auto* server = static_cast<MulticastServer*>(owner);
  server->resolverThread.waitUntilStarted(0);
  server->runResolver();
  server->resolverThread.markFinished();
}

// What the thread reports when its socket was shut down by a stop: the receive is woken with
// 0 bytes on Linux, where the closed socket under a blocked receive reports an error elsewhere.
constexpr int StoppedReceiveError = ESHUTDOWN;

void closeResolverSocket(Socket socket) {
  if (socket != InvalidSocket) {
    ::shutdown(socket, SHUT_RDWR);
    closeSocket(socket);
  }
}

// The resolver's own options; context is the server. The socket is published by an exchange,
// as the stop's wake takes it by one: either the wake comes later and shuts this socket down,
// or this exchange reads the wake's and the stop flag set before it is seen by the receive loop.
int setUpResolver(Socket socket, void* context) {
  closeResolverSocket(static_cast<MulticastServer*>(context)->resolverSocket.exchange(socket));
  const int one = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ? lastSocketError() : 0;
}

}  // namespace

bool MulticastServer::startResolver() { return resolverThread.start(resolverEntry, this); }

void MulticastServer::stopResolver() {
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

void MulticastServer::runResolver() {
  auto* buffer = static_cast<uint8_t*>(allocate(ResolverBufferSize));
  if (buffer == nullptr) {
    return;
  }

  const WildcardOutcome opened =
      openWildcardSocket(SOCK_DGRAM, 0, IPPROTO_UDP, resolverPort, setUpResolver, this);
  const char16_t* failure = nullptr;
  switch (opened.step) {
    case WildcardStep::Opened:
      break;
    case WildcardStep::Resolve:
      failure = u"resolver getaddrinfo failed with error: %d\n";
      break;
    case WildcardStep::Create:
      failure = u"resolver socket failed with error: %d\n";
      break;
    case WildcardStep::SetUp:
      failure = u"resolver unable to share address. (%u)\n";
      break;
    case WildcardStep::DualStack:
      failure = u"resolver socketopt IP6only fail: %d\n";
      break;
    case WildcardStep::Bind:
      failure = u"resolver bind failed with error: %d\n";
      break;
  }
  const Socket socket = opened.socket;

  while (failure == nullptr && socket != InvalidSocket) {
    // A stop that came before the socket was published found nothing to shut down; the
    // thread must not block in a receive nobody will wake.
    if (resolverThread.stopping.load() != 0) {
      logMessage(u"recvfrom error %u\n", static_cast<unsigned>(StoppedReceiveError));
      break;
    }
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = recvfrom(socket, buffer, ResolverBufferSize - 1, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
      const int error = lastSocketError();
      if (error == EINTR) {
        continue;
      }
      logMessage(u"recvfrom error %u\n", static_cast<unsigned>(error));
      break;
    }
    if (received == 0 && resolverThread.stopping.load() != 0) {
      logMessage(u"recvfrom error %u\n", static_cast<unsigned>(StoppedReceiveError));
      break;
    }
    // An empty datagram, like any other malformed look-up, is ignored: anyone can send one,
    // and it must not end the look-ups of every other client. An oversized datagram reports
    // its whole length through MSG_TRUNC and fails the length rule in the same way.
    const auto length = static_cast<size_t>(received);
    if (length > MaxLookupLength) {
      continue;
    }
    // Until the session takes connections a client is better left to repeat its look-up.
    if (!lookupNamesSession(buffer, static_cast<uint32_t>(length), sessionName) ||
        !sessionAccepting.load(std::memory_order_acquire)) {
      continue;
    }
    uint8_t answer[ResolverAnswerLength];
    buildResolverAnswer(answer, tcpPort.load());
    if (sendto(socket, answer, sizeof answer, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sender),
               senderLength) < 0) {
      logMessage(u"Resolver sentto error %u\n", static_cast<unsigned>(lastSocketError()));
    }
  }

  if (failure != nullptr) {
    logMessage(failure, opened.error);
  }
  release(buffer);
}

}  // namespace brantis
