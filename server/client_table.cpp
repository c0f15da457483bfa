#include "server/client_table.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "platform/ipv4_address.h"
#include "platform/memory.h"
#include "server/client_events.h"
#include "server/client_transport.h"
#include "server/event_flags.h"

namespace brantis {

namespace {

constexpr uint32_t QueueGrowStep = 64;

// Linux takes keep-alive times of 1 to 32767 seconds; a value outside is brought inside
// rather than leaving the socket with the system's timing.
constexpr uint32_t MinKeepAliveSeconds = 1;
constexpr uint32_t MaxKeepAliveSeconds = 32767;
// The keep-alive control this stands in for probes ten times at the interval, then drops.
constexpr int KeepAliveProbes = 10;
// The system gives up retransmitting unacknowledged data after about 15 minutes on its own; a
// user time-out beyond that would only keep a dead link longer, so it is set only below.
constexpr uint32_t RetransmissionLimitSeconds = 900;

LockedBuffer* newQueue() {
  void* block = allocate(sizeof(LockedBuffer));
  return block == nullptr ? nullptr : new (block) LockedBuffer(QueueGrowStep);
}

void deleteQueue(LockedBuffer* queue) {
  if (queue == nullptr) {
    return;
  }
  queue->~LockedBuffer();
  release(queue);
}

}  // namespace

ClientTable::ClientTable(EventFlags& sendWake) : sendWake_(sendWake) {}

ClientTable::~ClientTable() { freeArrays(); }

uint32_t ClientTable::addClient(Socket socket, const sockaddr_storage& address, uint32_t addressLength) {
  const uint32_t index = clientSlots.count();
  if (clientSlots.appendZeroed() == nullptr) {
    return 2;
  }
  if (sockets.appendZeroed() == nullptr) {
    clientSlots.removeAt(index);
    return 2;
  }
  ClientSlot& slot = clientSlots[index];
  slot.outbox = newQueue();
  slot.inbox = newQueue();
  if (slot.outbox == nullptr || slot.inbox == nullptr) {
    removeSlot(index);
    return 2;
  }
  sockets[index].socket = toPollHandle(socket);
  sockets[index].requestedEvents = ClientRequestedEvents;
  slot.clientId = nextClientId++;
  // An oversized length from the caller must not read past the record.
  const uint32_t length = addressLength > sizeof(slot.peerAddress) ? sizeof(slot.peerAddress) : addressLength;
  std::memcpy(&slot.peerAddress, &address, length);
  slot.peerAddressLength = length;
  postClientEvent(slot, ClientAdded);
  return 0;
}

void ClientTable::removeSlot(uint32_t index) {
  if (index >= clientSlots.count()) {
    return;
  }
  sockets.removeAt(index);
  ClientSlot& slot = clientSlots[index];
  deleteQueue(slot.inbox);
  deleteQueue(slot.outbox);
  slot.inbox = nullptr;
  slot.outbox = nullptr;
  const uint32_t flags = loadFlags(slot);
  if ((flags & Busy) != 0) {
    busyCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  if ((flags & RecastRequested) != 0) {
    recastRequestCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  clientSlots.removeAt(index);
  departures.fetch_add(1, std::memory_order_acq_rel);
}

void ClientTable::freeArrays() {
  // Every slot goes the way removeSlot takes it, so the counters stay true to the table.
  while (clientSlots.count() != 0) {
    removeSlot(clientSlots.count() - 1);
  }
  clientSlots.clear();
  sockets.clear();
}

void ClientTable::setKeepAlive(uint32_t seconds) {
  const int idle = static_cast<int>(seconds < MinKeepAliveSeconds   ? MinKeepAliveSeconds
                                    : seconds > MaxKeepAliveSeconds ? MaxKeepAliveSeconds
                                                                    : seconds);
  const int on = 1;
  const int interval = 1;
  // Keep-alive probes only an idle connection; one whose data is unacknowledged would stay
  // until the retransmissions give up, a quarter of an hour later. The user time-out drops it
  // within the time the probes take; 0 leaves the system's limit when that comes first.
  const uint32_t limitSeconds = static_cast<uint32_t>(idle + KeepAliveProbes * interval);
  const unsigned int userTimeoutMs = limitSeconds < RetransmissionLimitSeconds ? limitSeconds * 1000u : 0u;
  // Shared: the slots stay in place for the pass; only adding and removing close the gate.
  SharedHold hold(*this);
  for (uint32_t i = 1; i < sockets.count(); ++i) {
    const Socket socket = socketOf(sockets[i]);
    if (socket == InvalidSocket) {
      continue;
    }
    // A socket that refuses one of the options keeps what it had; the others still get theirs.
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof(KeepAliveProbes));
    setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs));
  }
}

bool ClientTable::collectLocalAddresses(GrowArray<sockaddr_storage>& list) {
  list.clear();
  bool complete = true;
  SharedHold hold(*this);
  for (uint32_t i = 1; i < sockets.count(); ++i) {
    const Socket socket = socketOf(sockets[i]);
    if (socket == InvalidSocket) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || !toIpv4(local)) {
      continue;
    }
    const size_t compared = length > sizeof(local) ? sizeof(local) : length;
    bool known = false;
    for (uint32_t k = 0; k < list.count() && !known; ++k) {
      known = std::memcmp(&list[k], &local, compared) == 0;
    }
    if (!known && !list.append(local)) {
      complete = false;
    }
  }
  return complete;
}

void ClientTable::markMulticastAckPending() {
  SharedHold hold(*this);
  for (uint32_t i = 1; i < clientSlots.count(); ++i) {
    ClientSlot& slot = clientSlots[i];
    if (hasFlags(slot, Ready)) {
      setFlags(slot, MulticastAckPending);
      postClientEvent(slot, ClientStateChanged);
    }
  }
}

void ClientTable::clearReadyFlags(uint32_t mask) {
  // No gate here: the dispatcher already holds it shared, and a second shared entry could wait
  // on an exclusive holder that waits for the first one to end.
  for (uint32_t i = 1; i < clientSlots.count(); ++i) {
    ClientSlot& slot = clientSlots[i];
    if (hasFlags(slot, Ready)) {
      clearFlags(slot, mask);
      postClientEvent(slot, ClientStateChanged);
    }
  }
}

uint32_t ClientTable::countReady() { return countWith(Ready); }

uint32_t ClientTable::countWith(uint32_t flags) {
  uint32_t counted = 0;
  // Shared: the slots stay in place for the walk; the flags are read atomically.
  SharedHold hold(*this);
  for (uint32_t i = 1; i < clientSlots.count(); ++i) {
    if (hasFlags(clientSlots[i], flags)) {
      ++counted;
    }
  }
  return counted;
}

void ClientTable::disconnectClient(uint64_t clientId) {
  SharedHold hold(*this);
  for (uint32_t i = 1; i < clientSlots.count(); ++i) {
    if (clientSlots[i].clientId != clientId) {
      continue;
    }
    // The accept-and-receive thread sees the end of the connection and removes the slot.
    const Socket socket = socketOf(sockets[i]);
    if (socket != InvalidSocket) {
      shutdown(socket, SHUT_RDWR);
    }
    return;
  }
}

bool ClientTable::queueMessage(ClientSlot& slot, const uint8_t* bytes, uint32_t length) {
  if (hasFlags(slot, Dropping) || slot.outbox == nullptr) {
    return false;
  }
  if (slot.outbox->append(bytes, length) == 0) {
    return false;
  }
  sendWake_.signal(SendWakeBit);
  return true;
}

}  // namespace brantis
