// The listening socket: opened with its options on the configured port (or one the system
// chooses), closed, and shut down to wake the accept-and-receive thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/descriptor_limit.h"
#include "platform/wildcard_socket.h"
#include "server/client_transport.h"
#include "server/log.h"
#include "server/spin_gate.h"
#include "server/transport_internal.h"

namespace brantis {

using namespace transport_internal;

namespace {

constexpr uint32_t SmallestReceiveBuffer = 32768;

// Every connection costs a descriptor; the usual soft limit of 1024 is far below what the
// system allows the process.
void raiseOpenFileLimit() {
  // Left at 0 when the limits cannot even be read; the soft one stays as it was on a refusal.
  DescriptorLimit limit{};
  if (!raiseDescriptorLimit(&limit)) {
    logMessage(LogLevel::Warning, u"Unable to raise the open-file limit from %llu to %llu. (%u)\n",
               static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard),
               static_cast<uint32_t>(errno));
  }
}

// The listener's own options; context is its table. Entry 0 takes the socket at once, so
// that a later failure closes it there. Nothing here fails the set-up. Exempt from the lock
// analysis: it is called back through openWildcardSocket from createListener, which holds the
// table's gate exclusively, and the analysis does not follow a call through a pointer.
int setUpListener(Socket listener, void* context) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<ClientTable*>(context)->sockets[0].socket = toPollHandle(listener);
  for (uint32_t size = ListenerReceiveBuffer; size > SmallestReceiveBuffer; size /= 2) {
    const int value = static_cast<int>(size);
    if (setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) == 0) {
      break;
    }
    logMessage(LogLevel::Warning, u"Unable to configure receive buffer to %u. (%u)\n", size,
               static_cast<uint32_t>(lastSocketError()));
  }
  const int sendSize = static_cast<int>(ListenerSendBuffer);
  if (setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof(sendSize)) != 0) {
    logMessage(LogLevel::Warning, u"Unable to configure send buffer size. (%u)\n",
               static_cast<uint32_t>(lastSocketError()));
  }
  // A restarted server rebinds its fixed port at once, even while old connections linger.
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  return 0;
}

}  // namespace

bool ClientTransport::openListener(ClientTable& clients, uint32_t& port) {
  table.store(&clients, std::memory_order_release);
  lastError.store(0, std::memory_order_relaxed);
  raiseOpenFileLimit();
  dropAllClients();
  // Exclusive for the rest of the set-up: the arrays are freed and entry 0 is rebuilt.
  ExclusiveHold hold(clients);
  closeListenerHeld(clients);
  clients.freeArrays();
  if (!isValid()) {
    lastError.store(TransportNoEvent, std::memory_order_relaxed);
    return false;
  }
  if (clients.clientSlots.appendZeroed() == nullptr) {
    lastError.store(TransportOutOfMemory, std::memory_order_relaxed);
    return false;
  }
  PollEntry* listener = clients.sockets.appendZeroed();
  if (listener == nullptr) {
    clients.clientSlots.removeAt(0);
    lastError.store(TransportOutOfMemory, std::memory_order_relaxed);
    return false;
  }
  listener->socket = InvalidPollHandle;
  listener->requestedEvents = ListenerRequestedEvents;
  return createListener(clients, port);
}

bool ClientTransport::createListener(ClientTable& clients, uint32_t& port) {
  const WildcardOutcome opened =
      openWildcardSocket(SOCK_STREAM, SOCK_CLOEXEC, IPPROTO_TCP, port, setUpListener, &clients);
  const char16_t* failure = nullptr;
  switch (opened.step) {
    case WildcardStep::Opened:
      break;
    case WildcardStep::Resolve:
      failure = u"getaddrinfo failed with error: %d\n";
      break;
    // setUpListener does not fail; a socket it could not set up would be as useless.
    case WildcardStep::Create:
    case WildcardStep::SetUp:
      failure = u"socket failed with error: %d\n";
      break;
    case WildcardStep::DualStack:
      failure = u"socketopt IP6only fail\n";
      break;
    case WildcardStep::Bind:
      failure = u"bind failed with error: %d\n";
      break;
  }
  lastError.store(static_cast<uint32_t>(opened.error), std::memory_order_relaxed);
  if (failure == nullptr) {
    if (listen(opened.socket, SOMAXCONN) != 0) {
      lastError.store(static_cast<uint32_t>(lastSocketError()), std::memory_order_relaxed);
      failure = u"listen failed with error: %d\n";
    } else if (port == 0) {
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      if (getsockname(opened.socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
      }
    }
  }
  if (failure == nullptr) {
    return true;
  }
  // A listener that failed its set-up is of no use, and would keep the port bound.
  closeListenerHeld(clients);
  logMessage(LogLevel::Error, failure, static_cast<int>(lastError.load(std::memory_order_relaxed)));
  return false;
}

void ClientTransport::closeListener() {
  ClientTable* clients = table.load(std::memory_order_acquire);
  if (clients == nullptr) {
    return;
  }
  // Exclusive: entry 0 is written, and shared holders (the poll among them) read it.
  ExclusiveHold hold(*clients);
  closeListenerHeld(*clients);
}

void ClientTransport::closeListenerHeld(ClientTable& clients) {
  if (clients.sockets.count() == 0) {
    return;
  }
  const Socket listener = socketOf(clients.sockets[0]);
  if (listener != InvalidSocket) {
    shutDownAndClose(listener);
    clients.sockets[0].socket = InvalidPollHandle;
  }
}

void ClientTransport::shutDownListener() {
  ClientTable* clients = table.load(std::memory_order_acquire);
  if (clients == nullptr) {
    return;
  }
  // Shared: entry 0 is only read. The descriptor stays open until the accept-and-receive
  // thread closes it, so its number cannot be reused under a running poll.
  SharedHold hold(*clients);
  if (clients->sockets.count() == 0) {
    return;
  }
  const Socket listener = socketOf(clients->sockets[0]);
  if (listener != InvalidSocket) {
    shutdown(listener, SHUT_RDWR);
  }
}

}  // namespace brantis
