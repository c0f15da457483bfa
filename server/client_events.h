// Client events: a snapshot of one client's state, queued for the front-end thread, announced
// by a posted MSG_CLIENT_EVENT. The queue is process-wide; producers append at the end and
// the front-end takes from the front (MulticastServer::takeClientEvent), one snapshot per
// posted message.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "support/critical_section_base.h"
#include "support/grow_array.h"

namespace brantis {

struct ClientSlot;

enum ClientEventCode : uint32_t {
  ClientAdded = 1,        // carries the peer address
  ClientRemoved = 2,      // removed, or the connection was lost
  ClientBecameReady = 3,  // carries the program text
  RecastCounted = 4,      // lostCount changed
  ClientReportedBusy = 5,
  ClientReportedNotBusy = 6,
  ClientStateChanged = 7,
  ClientAuthenticated = 8,  // carries the program text
  ClientRefused = 9,        // its authentication was refused; carries the reason (ClientRefusal)
};

// Why an authentication was refused, in the snapshot's `refusal`.
enum ClientRefusal : uint32_t {
  RefusedWrongPassword = 1,
  RefusedLockedOut = 2,  // too many wrong passwords from the address: refused unchecked
  RefusedReplay = 3,     // the digest was accepted from this address and port before
};

// The code travels with the snapshot: two threads that post at once may queue their snapshots
// in one order and post their messages in the other.
struct ClientSnapshot {
  uint32_t code;  // ClientEventCode
  uint64_t clientId;
  sockaddr_storage peerAddress;  // filled for ClientAdded only
  uint32_t flags;
  uint32_t lostCount;
  uint32_t waitCount;
  char16_t* program;  // owned; for ClientBecameReady and ClientAuthenticated (null when memory ran out)
  uint32_t refusal;   // ClientRefusal, for ClientRefused only
};

void freeClientSnapshot(ClientSnapshot* snapshot);

class ClientEventQueue : public CriticalSectionBase {
 public:
  ClientEventQueue() = default;
  ~ClientEventQueue() override;

  // Takes ownership on success; on failure the caller still owns the snapshot.
  bool push(ClientSnapshot* snapshot) EXCLUDES(criticalSection);
  // The oldest snapshot, now owned by the caller, or null when the queue is empty.
  ClientSnapshot* takeFront() EXCLUDES(criticalSection);
  // Frees every queued snapshot.
  void clear() EXCLUDES(criticalSection);

 private:
  // The queued snapshots are those from head_ on, oldest first.
  GrowArray<ClientSnapshot*> items_ GUARDED_BY(criticalSection){32};
  uint32_t head_ GUARDED_BY(criticalSection) = 0;
};

ClientEventQueue& clientEventQueue();

// Snapshots the slot, queues it and posts MSG_CLIENT_EVENT with the code (and, for
// ClientRefused, the reason). A snapshot that cannot be allocated or queued loses this one
// event and nothing else.
void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t refusal = 0);

}  // namespace brantis
