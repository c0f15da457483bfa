// The send thread: passes over every outbox, at most 16 KiB per client per pass and only to
// sockets that can take bytes now, so one slow client never holds up the others.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/critical_section.h"
#include "server/client_events.h"
#include "server/client_transport.h"
#include "server/spin_gate.h"
#include "server/transport_internal.h"
#include "support/locked_buffer.h"
#include "support/poll_sockets.h"

namespace brantis {

using namespace transport_internal;

namespace {

// A send pass that could write nothing at all waits this long (or until new bytes are queued)
// before the next one, instead of spinning a core while a client does not read.
constexpr uint32_t StalledPassWaitMs = 10;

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

}  // namespace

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
        postClientEvent(slot, ClientRemoved, GoneFailed);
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
