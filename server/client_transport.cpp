#include "server/client_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/descriptor_limit.h"
#include "platform/wildcard_socket.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/peer_key.h"
#include "server/spin_gate.h"
#include "support/locked_buffer.h"
#include "support/poll_sockets.h"

namespace brantis {

namespace {

constexpr uint32_t StartLookMs = 20;
// A send pass that could write nothing at all waits this long (or until new bytes are queued)
// before the next one, instead of spinning a core while a client does not read.
constexpr uint32_t StalledPassWaitMs = 10;
constexpr uint32_t SmallestReceiveBuffer = 32768;
constexpr uint16_t ListenerRequestedEvents = 0x300;
constexpr uint16_t ListenerGoneEvents = 0x7;
constexpr uint16_t ListenerAcceptEvents = 0x300;
constexpr uint16_t ClientReportedEvents = 0x107;
constexpr uint32_t DiscardPieceSize = 256;
// How long the listener is left out after accept ran short of descriptors or memory: the
// pending connection stays and would make every poll return at once.
constexpr uint64_t ListenerPauseTicks = CounterFrequency / 10;
// How often a client held back for its full inbox is looked at again: nothing wakes the poll
// when the session thread takes its inbox down.
constexpr int32_t HeldInboxLookMs = 10;
constexpr uint64_t TicksPerMs = CounterFrequency / 1000;

// A receive or send that found nothing to do now, as opposed to a failed connection.
bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Accept failures that concern only the one connection that was being taken: it was reset or
// aborted before it could be accepted, or the readiness went to nobody.
bool isIgnoredAcceptError(int error) {
  return error == ECONNABORTED || error == ECONNRESET || isTransient(error);
}

// Accept failures that last until descriptors or memory are given back elsewhere.
bool isShortageError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Bytes waiting in a queue; its own lock is taken for the look, nothing else inside it.
uint32_t queuedBytes(LockedBuffer* queue) {
  if (queue == nullptr) {
    return 0;
  }
  CriticalSectionHold hold(queue->criticalSection);
  return queue->length();
}

void shutDownAndClose(Socket socket) {
  shutdown(socket, SHUT_RDWR);
  closeSocket(socket);
}

// Marks the slot Dropping and takes it out of the multicast. True when this call made the
// change, so that only one of the two transport threads reports it.
bool markDropping(ClientSlot& slot) {
  const uint32_t before = setFlags(slot, Dropping);
  clearFlags(slot, Ready);
  return (before & Dropping) == 0;
}

// Reads and throws away what the socket holds at this moment; what arrives later is a new
// start for the framing. Bounded by the amount found now, so a client that keeps sending
// cannot hold the thread here.
void discardPending(Socket socket) {
  int pending = 0;
  if (ioctl(socket, FIONREAD, &pending) != 0) {
    return;
  }
  uint8_t scratch[DiscardPieceSize];
  while (pending > 0) {
    const size_t piece =
        static_cast<size_t>(pending) < sizeof(scratch) ? static_cast<size_t>(pending) : sizeof(scratch);
    const ssize_t got = recv(socket, scratch, piece, MSG_DONTWAIT);
    if (got <= 0) {
      return;
    }
    pending -= static_cast<int>(got);
  }
}

// 1 when the socket can take bytes now, 0 when not, -1 when the check itself failed or the
// socket is invalid. A pending error or hang-up counts as writable: the send then reports it.
int checkWritable(Socket socket) {
  SocketWaitEntry entry{};
  entry.fd = socket;
  entry.events = POLLOUT;
  const int result = ::poll(&entry, 1, 0);
  if (result < 0) {
    return isTransient(errno) ? 0 : -1;
  }
  if (result == 0) {
    return 0;
  }
  if ((entry.revents & POLLNVAL) != 0) {
    return -1;
  }
  return (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

uint64_t ticksOfMs(uint32_t milliseconds) { return uint64_t{milliseconds} * TicksPerMs; }

// Every connection costs a descriptor; the usual soft limit of 1024 is far below what the
// system allows the process.
void raiseOpenFileLimit() {
  // Left at 0 when the limits cannot even be read; the soft one stays as it was on a refusal.
  DescriptorLimit limit{};
  if (!raiseDescriptorLimit(&limit)) {
    logMessage(u"Unable to raise the open-file limit from %llu to %llu. (%u)\n",
               static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard),
               static_cast<uint32_t>(errno));
  }
}

void acceptEntry(void* owner) { static_cast<ClientTransport*>(owner)->acceptReceiveLoop(); }

void sendEntry(void* owner) { static_cast<ClientTransport*>(owner)->sendLoop(); }

// The listener's own options; context is its table. Entry 0 takes the socket at once, so
// that a later failure closes it there. Nothing here fails the set-up.
int setUpListener(Socket listener, void* context) {
  static_cast<ClientTable*>(context)->sockets[0].socket = toPollHandle(listener);
  for (uint32_t size = ListenerReceiveBuffer; size > SmallestReceiveBuffer; size /= 2) {
    const int value = static_cast<int>(size);
    if (setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) == 0) {
      break;
    }
    logMessage(u"Unable to configure receive buffer to %u. (%u)\n", size,
               static_cast<uint32_t>(lastSocketError()));
  }
  const int sendSize = static_cast<int>(ListenerSendBuffer);
  if (setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof(sendSize)) != 0) {
    logMessage(u"Unable to configure send buffer size. (%u)\n", static_cast<uint32_t>(lastSocketError()));
  }
  // A restarted server rebinds its fixed port at once, even while old connections linger.
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  return 0;
}

}  // namespace

// Sockets need no start-up on this platform: the start-up result is always success.
ClientTransport::ClientTransport() = default;

ClientTransport::ClientTransport(WithoutEvent) : EventFlags(WithoutEvent{}) {}

ClientTransport::~ClientTransport() {
  stopSendThread();
  stopAcceptThread();
  table.store(nullptr, std::memory_order_release);
}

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
  logMessage(failure, static_cast<int>(lastError.load(std::memory_order_relaxed)));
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

void ClientTransport::dropAllClients() {
  ClientTable* clients = table.load(std::memory_order_acquire);
  if (clients == nullptr) {
    return;
  }
  ExclusiveHold hold(*clients);
  dropAllClientsHeld(*clients);
}

void ClientTransport::dropAllClientsHeld(ClientTable& clients) {
  for (uint32_t index = clients.clientSlots.count(); index-- > 1;) {
    ClientSlot& slot = clients.clientSlots[index];
    const Socket socket = socketOf(clients.sockets[index]);
    if (socket != InvalidSocket) {
      shutDownAndClose(socket);
      clients.sockets[index].socket = InvalidPollHandle;
    }
    if (!hasFlags(slot, Dropping)) {
      postClientEvent(slot, ClientRemoved);
    }
    clients.removeSlot(index);
  }
}

bool ClientTransport::startAcceptThread() { return acceptThread.start(&acceptEntry, this); }

bool ClientTransport::startSendThread() { return sendThread.start(&sendEntry, this); }

void ClientTransport::stopAcceptThread() {
  auto wake = [this] { shutDownListener(); };
  auto forgetOwner = [this] { owner.store(nullptr, std::memory_order_release); };
  acceptThread.stop(wake, forgetOwner);
}

void ClientTransport::stopSendThread() {
  auto wake = [this] { signal(SendWakeBit); };
  sendThread.stop(wake);
}

void ClientTransport::acceptReceiveLoop() {
  acceptThread.waitUntilStarted(StartLookMs);
  ClientTable* clients = table.load(std::memory_order_acquire);
  if (clients == nullptr) {
    acceptThread.markFinished();
    return;
  }
  ClientTable& t = *clients;
  // The thread's own descriptor array, kept from one poll to the next.
  SocketPoll poll;
  listenerPausedUntil_ = 0;
  shortageLogged_ = false;
  nextAuthenticationDeadline_ = 0;
  t.enterShared();
  while (poll.wait(t.sockets.items(), t.sockets.count(), chooseWatched(t)) >= 0) {
    const uint16_t listenerEvents = t.sockets[0].returnedEvents;
    if ((listenerEvents & ListenerGoneEvents) != 0 ||
        acceptThread.stopping.load(std::memory_order_acquire) != 0) {
      break;
    }
    if ((listenerEvents & ListenerAcceptEvents) != 0) {
      acceptClient(t);
    }
    closeLateClients(t);
    bool cleanUp = false;
    for (uint32_t index = 1; index < t.clientSlots.count(); ++index) {
      receiveFrom(t, index, cleanUp);
    }
    t.leaveShared();
    if (cleanUp) {
      removeDroppedClients(t);
    }
    t.enterShared();
  }
  t.leaveShared();
  dropAllClients();
  closeListener();
  {
    ExclusiveHold hold(t);
    t.freeArrays();
  }
  acceptThread.markFinished();
}

// Chooses the entries of the next poll and returns its time-out: the listener is left out
// while a back-off lasts, and so is every client whose inbox is above its bound; the poll then
// ends in time for the back-off's end, the next look at the held clients, or the first
// connection whose bound on authenticating runs out. Runs under the shared gate, on the
// accept-and-receive thread, the only one that reads or writes the requested events of the
// entries.
int32_t ClientTransport::chooseWatched(ClientTable& clients) {
  if (clients.sockets.count() == 0) {
    return -1;
  }
  int32_t timeoutMs = -1;
  const uint64_t now = readCounter();
  auto endBy = [&](uint64_t moment) {
    const int64_t left =
        moment > now ? static_cast<int64_t>((moment - now + TicksPerMs - 1) / TicksPerMs) : 0;
    const int32_t bounded = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    if (timeoutMs < 0 || bounded < timeoutMs) {
      timeoutMs = bounded;
    }
  };
  if (listenerPausedUntil_ != 0) {
    if (now >= listenerPausedUntil_) {
      listenerPausedUntil_ = 0;
    } else {
      endBy(listenerPausedUntil_);
    }
  }
  clients.sockets[0].requestedEvents = listenerPausedUntil_ != 0 ? 0 : ListenerRequestedEvents;
  nextAuthenticationDeadline_ = 0;
  for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
    const ClientSlot& slot = clients.clientSlots[index];
    const bool full = queuedBytes(slot.inbox) > InboxHoldBytes;
    clients.sockets[index].requestedEvents = full ? 0 : ClientRequestedEvents;
    if (full && (timeoutMs < 0 || timeoutMs > HeldInboxLookMs)) {
      timeoutMs = HeldInboxLookMs;
    }
    if (!isAuthenticated(slot) && !hasFlags(slot, Dropping)) {
      const uint64_t deadline = loadAuthenticationClock(slot) + ticksOfMs(authenticationLimitMs);
      if (nextAuthenticationDeadline_ == 0 || deadline < nextAuthenticationDeadline_) {
        nextAuthenticationDeadline_ = deadline;
      }
    }
  }
  if (nextAuthenticationDeadline_ != 0) {
    endBy(nextAuthenticationDeadline_);
  }
  return timeoutMs;
}

// Closes every connection whose bound on authenticating has run out; the receive pass then
// notes them for removal. One line tells of all closed in one look. Under the shared gate, on
// the accept-and-receive thread.
void ClientTransport::closeLateClients(ClientTable& clients) {
  const uint64_t now = readCounter();
  if (nextAuthenticationDeadline_ == 0 || now < nextAuthenticationDeadline_) {
    return;
  }
  const uint64_t limit = ticksOfMs(authenticationLimitMs);
  const ClientSlot* first = nullptr;
  uint32_t closed = 0;
  for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
    ClientSlot& slot = clients.clientSlots[index];
    // The session thread may restart the clock after `now` was read.
    const uint64_t clock = loadAuthenticationClock(slot);
    if (isAuthenticated(slot) || hasFlags(slot, Dropping) || clock >= now || now - clock < limit) {
      continue;
    }
    if (markDropping(slot)) {
      postClientEvent(slot, ClientRemoved);
    }
    first = first == nullptr ? &slot : first;
    ++closed;
  }
  if (first == nullptr) {
    return;
  }
  uint32_t heldBack = 0;
  if (!lateLines_.allow(now, ticksOfMs(StrangerLineSpacingMs), &heldBack)) {
    lateLines_.holdBack(closed - 1);
    return;
  }
  const uint32_t others = closed - 1 > UINT32_MAX - heldBack ? UINT32_MAX : closed - 1 + heldBack;
  if (others == 0) {
    logClientMessage(first, 0, u"Closing the connection: not authenticated within %u s\n",
                     authenticationLimitMs / 1000);
  } else {
    logClientMessage(
        first, 0,
        u"Closing the connection: not authenticated within %u s (and %u more since the last such "
        u"line)\n",
        authenticationLimitMs / 1000, others);
  }
}

// True when the new connection from this address is one too many of those that have not
// authenticated; the caller closes it. Under the shared gate, on the accept-and-receive thread.
bool ClientTransport::refuseStranger(ClientTable& clients, const sockaddr_storage& address) {
  const PeerKey peer = peerKeyOf(address);
  uint32_t waiting = 0;
  for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
    const ClientSlot& slot = clients.clientSlots[index];
    if (!isAuthenticated(slot) && !hasFlags(slot, Dropping) && samePeer(peerKeyOf(slot.peerAddress), peer)) {
      ++waiting;
    }
  }
  if (waiting < unauthenticatedPerAddress) {
    return false;
  }
  uint32_t heldBack = 0;
  if (refusedLines_.allow(readCounter(), ticksOfMs(StrangerLineSpacingMs), &heldBack)) {
    // The log prefixes a client's address; this connection never became one.
    ClientSlot stranger{};
    stranger.peerAddress = address;
    if (heldBack == 0) {
      logClientMessage(&stranger, 0,
                       u"Connection closed at once: %u connections from this address have not "
                       u"authenticated\n",
                       waiting);
    } else {
      logClientMessage(&stranger, 0,
                       u"Connection closed at once: %u connections from this address have not authenticated "
                       u"(%u more closed since the last such line)\n",
                       waiting, heldBack);
    }
  }
  return true;
}

void ClientTransport::acceptClient(ClientTable& clients) {
  const Socket listener = socketOf(clients.sockets[0]);
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const Socket accepted = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (accepted == InvalidSocket) {
    const int error = lastSocketError();
    if (isShortageError(error)) {
      // The connection stays pending until descriptors or memory are freed elsewhere; trying
      // at every poll would spin and flood the log.
      listenerPausedUntil_ = readCounter() + ListenerPauseTicks;
      if (shortageLogged_) {
        return;
      }
      shortageLogged_ = true;
    }
    if (!isIgnoredAcceptError(error)) {
      logMessage(u"Incoming client connection failed with error: %d\n", error);
    }
    return;
  }
  shortageLogged_ = false;
  if (refuseStranger(clients, address)) {
    shutDownAndClose(accepted);
    return;
  }
  // The shared hold is left before the exclusive one is taken: the gate does not upgrade.
  clients.leaveShared();
  uint32_t added;
  {
    ExclusiveHold hold(clients);
    added = clients.addClient(accepted, address, length);
    if (added == 0) {
      restartAuthenticationClock(clients.clientSlots[clients.clientSlots.count() - 1], readCounter());
    }
  }
  if (added != 0) {
    shutDownAndClose(accepted);
  } else {
    const int on = 1;
    setsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  clients.enterShared();
}

void ClientTransport::receiveFrom(ClientTable& clients, uint32_t index, bool& cleanUp) {
  ClientSlot& slot = clients.clientSlots[index];
  // A slot that is already Dropping waits for removal, reported by the poll or not.
  if (hasFlags(slot, Dropping)) {
    cleanUp = true;
    return;
  }
  if ((clients.sockets[index].returnedEvents & ClientReportedEvents) == 0) {
    return;
  }
  const Socket socket = socketOf(clients.sockets[index]);
  // Extraction leaves fewer than AssemblyCapacity bytes behind, so there is always room.
  const uint64_t held = slot.assemblyLength;
  const ssize_t got = recv(socket, slot.assembly + held, AssemblyCapacity - held, MSG_DONTWAIT);
  if (got < 0) {
    const int error = lastSocketError();
    if (isTransient(error)) {
      return;
    }
    const bool first = markDropping(slot);
    logClientMessage(&slot, first ? uint32_t{ClientRemoved} : 0u, u"Dropping client due to error: %d. (%u)\n",
                     static_cast<int>(got), static_cast<uint32_t>(error));
    cleanUp = true;
    return;
  }
  if (got == 0) {
    if (markDropping(slot)) {
      postClientEvent(slot, ClientRemoved);
    }
    cleanUp = true;
    return;
  }
  slot.assemblyLength = held + static_cast<uint64_t>(got);
  extractMessages(slot, socket);
}

void ClientTransport::extractMessages(ClientSlot& slot, Socket socket) {
  const uint64_t held = slot.assemblyLength;
  uint64_t taken = 0;
  EventFlags* arrived = owner.load(std::memory_order_acquire);
  while (taken < held) {
    const uint8_t length = slot.assembly[taken];
    if (length == 0 || length > AssemblyCapacity) {
      // The stream has lost its framing: what the socket holds now goes too.
      if (socket != InvalidSocket) {
        discardPending(socket);
      }
      slot.assemblyLength = 0;
      return;
    }
    if (held - taken < length) {
      break;
    }
    // A message that cannot be appended is lost; the connection stays.
    slot.inbox->append(slot.assembly + taken, length);
    if (arrived != nullptr) {
      arrived->signal(MessageArrivedBit);
    }
    taken += length;
  }
  if (taken != 0) {
    std::memmove(slot.assembly, slot.assembly + taken, held - taken);
    slot.assemblyLength = held - taken;
  }
}

void ClientTransport::removeDroppedClients(ClientTable& clients) {
  ExclusiveHold hold(clients);
  for (uint32_t index = clients.clientSlots.count(); index-- > 1;) {
    if (!hasFlags(clients.clientSlots[index], Dropping)) {
      continue;
    }
    const Socket socket = socketOf(clients.sockets[index]);
    if (socket != InvalidSocket) {
      shutDownAndClose(socket);
    }
    clients.removeSlot(index);
  }
}

void ClientTransport::sendLoop() {
  sendThread.waitUntilStarted(StartLookMs);
  for (;;) {
    // The bits are not examined: every wake-up means "look at the outboxes", or a stop.
    wait(InfiniteWait);
    SendOutcome outcome{};
    do {
      if (sendThread.stopping.load(std::memory_order_acquire) != 0) {
        sendThread.markFinished();
        return;
      }
      bool cleanUp = false;
      ClientTable* clients = table.load(std::memory_order_acquire);
      if (clients == nullptr) {
        break;
      }
      outcome = sendPass(*clients, cleanUp);
      // Done after every such pass, so that a client that never reads cannot delay the
      // removal of failed ones.
      if (cleanUp) {
        shutDownDroppedClients(*clients);
      }
      if (outcome.moreWork && !outcome.sentAny) {
        wait(StalledPassWaitMs);
      }
    } while (outcome.moreWork);
  }
}

ClientTransport::SendOutcome ClientTransport::sendPass(ClientTable& clients, bool& cleanUp) {
  SendOutcome outcome{false, false};
  // Shared for the pass: the slots stay in place; only the accept-and-receive thread moves them.
  SharedHold hold(clients);
  for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
    ClientSlot& slot = clients.clientSlots[index];
    if (hasFlags(slot, Dropping)) {
      cleanUp = true;
      continue;
    }
    LockedBuffer* outbox = slot.outbox;
    if (outbox == nullptr) {
      continue;
    }
    const Socket socket = socketOf(clients.sockets[index]);
    bool failed = false;
    bool caughtUp = false;
    {
      // The outbox lock is the innermost one: producers append while the piece goes out.
      CriticalSectionHold bytesHold(outbox->criticalSection);
      const uint32_t size = outbox->length();
      if (size == 0) {
        continue;
      }
      const uint32_t piece = size < SendPieceSize ? size : SendPieceSize;
      uint32_t sent = 0;
      const int writable = checkWritable(socket);
      if (writable < 0) {
        failed = true;
      } else if (writable > 0) {
        const ssize_t result = send(socket, outbox->storage(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
          sent = outbox->consumeFront(static_cast<uint32_t>(result));
          outcome.sentAny = true;
          caughtUp = size > OutboxHoldBytes && size - sent <= OutboxHoldBytes;
        } else if (result == 0 || !isTransient(lastSocketError())) {
          failed = true;
        }
      }
      if (!failed && sent != size) {
        outcome.moreWork = true;
      }
    }
    if (caughtUp) {
      // The session thread left this client's requests waiting while its outbox was full;
      // the wake is signalled outside the outbox lock.
      EventFlags* session = owner.load(std::memory_order_acquire);
      if (session != nullptr) {
        session->signal(MessageArrivedBit);
      }
    }
    if (failed) {
      // Reported outside the outbox lock: the event queue has a lock of its own.
      if (markDropping(slot)) {
        postClientEvent(slot, ClientRemoved);
      }
      cleanUp = true;
    }
  }
  return outcome;
}

void ClientTransport::shutDownDroppedClients(ClientTable& clients) {
  // Shared: only a shutdown; the accept-and-receive thread then sees the end and removes them.
  SharedHold hold(clients);
  for (uint32_t index = clients.clientSlots.count(); index-- > 1;) {
    if (!hasFlags(clients.clientSlots[index], Dropping)) {
      continue;
    }
    const Socket socket = socketOf(clients.sockets[index]);
    if (socket != InvalidSocket) {
      shutdown(socket, SHUT_RDWR);
    }
  }
}

}  // namespace brantis
