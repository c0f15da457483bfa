// The accept-and-receive thread: one poll over the listener and every client, accepting new
// connections (and refusing strangers), closing the ones that do not authenticate in time,
// and cutting each client's stream into control messages for the session thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "server/client_events.h"
#include "server/client_transport.h"
#include "server/log.h"
#include "server/peer_key.h"
#include "server/spin_gate.h"
#include "server/transport_internal.h"
#include "support/locked_buffer.h"
#include "support/poll_sockets.h"

namespace brantis {

using namespace transport_internal;

namespace {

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

uint64_t ticksOfMs(uint32_t milliseconds) { return uint64_t{milliseconds} * TicksPerMs; }

}  // namespace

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
      postClientEvent(slot, ClientRemoved, GoneTimedOut);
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
    logClientMessage(LogLevel::Warning, first, u"Closing the connection: not authenticated within %u s\n",
                     authenticationLimitMs / 1000);
  } else {
    logClientMessage(
        LogLevel::Warning, first,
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
      logClientMessage(LogLevel::Warning, &stranger,
                       u"Connection closed at once: %u connections from this address have not "
                       u"authenticated\n",
                       waiting);
    } else {
      logClientMessage(LogLevel::Warning, &stranger,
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
      logMessage(LogLevel::Error, u"Incoming client connection failed with error: %d\n", error);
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

// The line for a connection dropped for an error, at most one per address every few seconds
// (a stranger that resets connection after connection would otherwise fill the log); the
// client event goes out all the same. On the accept-and-receive thread.
void ClientTransport::logDrop(const ClientSlot& slot, uint32_t eventCode, int result, uint32_t error) {
  uint32_t heldBack = 0;
  const bool logged = droppedLines_.allow(peerKeyOf(slot.peerAddress), readCounter(),
                                          ticksOfMs(StrangerLineSpacingMs), &heldBack);
  if (logged && heldBack == 0) {
    logClientMessage(LogLevel::Error, &slot, u"Dropping client due to error: %d. (%u)\n", result, error);
  } else if (logged) {
    logClientMessage(
        LogLevel::Error, &slot,
        u"Dropping client due to error: %d. (%u) (%u drops from this address not logged since)\n", result,
        error, heldBack);
  }
  if (eventCode != 0) {
    postClientEvent(slot, eventCode, GoneFailed);
  }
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
  // One read takes up to a chunk, and the chunk goes through the slot's assembly buffer as if
  // it had come in pieces of the buffer's room: a series of recast requests (ten bytes each)
  // then costs one system call per four hundred messages instead of one per six.
  uint8_t chunk[ReceiveChunkBytes];
  const ssize_t got = recv(socket, chunk, sizeof(chunk), MSG_DONTWAIT);
  if (got < 0) {
    const int error = lastSocketError();
    if (isTransient(error)) {
      return;
    }
    const bool first = markDropping(slot);
    logDrop(slot, first ? uint32_t{ClientRemoved} : 0u, static_cast<int>(got), static_cast<uint32_t>(error));
    cleanUp = true;
    return;
  }
  if (got == 0) {
    if (markDropping(slot)) {
      postClientEvent(slot, ClientRemoved, GoneClosed);
    }
    cleanUp = true;
    return;
  }
  bool appended = false;
  for (size_t offset = 0; offset < static_cast<size_t>(got);) {
    // Extraction leaves fewer than AssemblyCapacity bytes behind, so there is always room.
    const size_t room = AssemblyCapacity - slot.assemblyLength;
    const size_t left = static_cast<size_t>(got) - offset;
    const size_t piece = left < room ? left : room;
    std::memcpy(slot.assembly + slot.assemblyLength, chunk + offset, piece);
    slot.assemblyLength += piece;
    offset += piece;
    const Extracted extracted = extractMessages(slot, socket);
    appended = appended || extracted != Extracted::Nothing;
    // Lost framing: the rest of the chunk goes with what the socket held.
    if (extracted == Extracted::FramingLost) {
      break;
    }
  }
  // One signal for all the messages of this read: the session thread takes every message
  // in the inbox when it wakes, and a signal for each woke it for each.
  EventFlags* arrived = owner.load(std::memory_order_acquire);
  if (appended && arrived != nullptr) {
    arrived->signal(MessageArrivedBit);
  }
}

ClientTransport::Extracted ClientTransport::extractMessages(ClientSlot& slot, Socket socket) {
  const uint64_t held = slot.assemblyLength;
  uint64_t taken = 0;
  while (taken < held) {
    const uint8_t length = slot.assembly[taken];
    if (length == 0 || length > AssemblyCapacity) {
      // The stream has lost its framing: what the socket holds now goes too.
      if (socket != InvalidSocket) {
        discardPending(socket);
      }
      slot.assemblyLength = 0;
      return Extracted::FramingLost;
    }
    if (held - taken < length) {
      break;
    }
    // A message that cannot be appended is lost; the connection stays.
    slot.inbox->append(slot.assembly + taken, length);
    taken += length;
  }
  if (taken == 0) {
    return Extracted::Nothing;
  }
  std::memmove(slot.assembly, slot.assembly + taken, held - taken);
  slot.assemblyLength = held - taken;
  return Extracted::Messages;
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

}  // namespace brantis
