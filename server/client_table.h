// Every connected client of a running session. Entry 0 of both arrays is the listening
// socket (its slot stays zeroed); clients follow in arrival order. The gate guards both arrays:
// passes over clients hold it shared, adding, removing and freeing hold it exclusively.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "server/client_slot.h"
#include "server/spin_gate.h"
#include "support/grow_array.h"
#include "support/poll_sockets.h"

namespace brantis {

class EventFlags;

constexpr uint32_t ClientTableGrowStep = 128;
// What a client's socket entry requests while it is watched for reading.
constexpr uint16_t ClientRequestedEvents = 0x100;

// Bounds of a client's two queues; neither refuses a message. Above InboxHoldBytes the
// receive pass stops reading from the client, so that TCP holds the sender back; above
// OutboxHoldBytes the session thread leaves the client's requests in its inbox until the send
// thread has caught up, so a client that does not read stops being served. A proper client
// keeps at most eight data requests in flight: their replies (8 x 32767 bytes) fit under the
// outbox bound and the requests themselves take 96 bytes, so it is never held. Messages the
// multicast thread queues may take an outbox past its bound by their size.
constexpr uint32_t InboxHoldBytes = 65536;
constexpr uint32_t OutboxHoldBytes = 262144;

// A poll entry keeps its socket in a 64-bit handle; the invalid socket is the all-ones handle
// in both directions.
inline uint64_t toPollHandle(Socket socket) {
  return socket == InvalidSocket ? InvalidPollHandle : static_cast<uint64_t>(static_cast<uint32_t>(socket));
}
inline Socket socketOf(const PollEntry& entry) {
  return entry.socket == InvalidPollHandle ? InvalidSocket : static_cast<Socket>(entry.socket);
}

class ClientTable : public SpinGate {
 public:
  // sendWake is the transport's flags: queueMessage signals bit 0x2 on it.
  explicit ClientTable(EventFlags& sendWake);
  ~ClientTable() override;

  // The caller holds the gate exclusively. 0 on success, 2 on failure (nothing added).
  uint32_t addClient(Socket socket, const sockaddr_storage& address, uint32_t addressLength) REQUIRES(this);
  // The caller holds the gate exclusively. Closing the socket is the caller's business.
  void removeSlot(uint32_t index) REQUIRES(this);
  // The caller holds the gate exclusively: destroys every slot's queues and empties both arrays.
  void freeArrays() REQUIRES(this);

  // Keep-alive on every client socket: idle time `seconds` (held to 1..32767), ten probes a
  // second apart, and the same limit for unacknowledged data.
  void setKeepAlive(uint32_t seconds) EXCLUDES(this);
  bool collectLocalAddresses(GrowArray<sockaddr_storage>& list) EXCLUDES(this);
  void markMulticastAckPending() EXCLUDES(this);
  // The caller already holds the gate shared (the dispatcher); it is not taken again.
  void clearReadyFlags(uint32_t mask) REQUIRES_SHARED(this);
  uint32_t countReady() EXCLUDES(this);
  // The clients whose state has every one of `flags`.
  uint32_t countWith(uint32_t flags) EXCLUDES(this);
  void disconnectClient(uint64_t clientId) EXCLUDES(this);

  // Appends one whole message to the slot's outbox and wakes the send thread. False when the
  // slot is Dropping or memory ran out; then nothing was queued. The caller holds the gate
  // shared (or exclusively), so that the slot and its outbox stay while the message goes in.
  bool queueMessage(ClientSlot& slot, const uint8_t* bytes, uint32_t length) REQUIRES_SHARED(this);

  GrowArray<PollEntry> sockets GUARDED_BY(this){ClientTableGrowStep};
  std::atomic<int32_t> busyCount{0};
  std::atomic<int32_t> recastRequestCount{0};
  // Counted up whenever a client is dropped from inside the session or its slot is removed, so
  // that the multicast thread looks for ready clients that left only when some client did.
  std::atomic<uint32_t> departures{0};
  // Changed only by the accept-and-receive thread under the exclusive gate.
  uint64_t nextClientId GUARDED_BY(this) = 1;
  GrowArray<ClientSlot> clientSlots GUARDED_BY(this){ClientTableGrowStep};

 private:
  EventFlags& sendWake_;
};

}  // namespace brantis
