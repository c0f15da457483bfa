// Client events: a snapshot of one client's state, handed on the posting thread to whoever
// hears MSG_CLIENT_EVENT (the server's observers) for the call only. A front-end that keeps
// them copies each into a queue of its own and takes them from it on its own thread.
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

// The code travels with the snapshot, so that whoever keeps it needs nothing else.
struct ClientSnapshot {
  uint32_t code;  // ClientEventCode
  uint64_t clientId;
  sockaddr_storage peerAddress;  // filled for ClientAdded only
  uint32_t flags;
  uint32_t lostCount;
  uint32_t waitCount;
  // The snapshot's own text, for ClientBecameReady and ClientAuthenticated (null when memory
  // ran out).
  char16_t* program;
  uint32_t refusal;  // ClientRefusal, for ClientRefused only
};

// A new copy of the snapshot, its program text included, for an observer that keeps it; null
// when memory ran out. Freed with freeClientSnapshot.
ClientSnapshot* copyClientSnapshot(const ClientSnapshot& snapshot);
void freeClientSnapshot(ClientSnapshot* snapshot);

// A front-end's own queue of kept snapshots: the posting threads append copies at the end,
// the front-end's thread takes from the front.
class ClientEventQueue : public CriticalSectionBase {
 public:
  ClientEventQueue() = default;
  ~ClientEventQueue() override;

  // Takes ownership on success; on failure the caller still owns the snapshot.
  bool push(ClientSnapshot* snapshot) EXCLUDES(criticalSection);
  // Queues a copy; false (the event lost) when memory ran out.
  bool pushCopy(const ClientSnapshot& snapshot) EXCLUDES(criticalSection);
  // The oldest snapshot, now owned by the caller, or null when the queue is empty.
  ClientSnapshot* takeFront() EXCLUDES(criticalSection);
  // Frees every queued snapshot.
  void clear() EXCLUDES(criticalSection);

 private:
  // The queued snapshots are those from head_ on, oldest first.
  GrowArray<ClientSnapshot*> items_ GUARDED_BY(criticalSection){32};
  uint32_t head_ GUARDED_BY(criticalSection) = 0;
};

// Snapshots the slot and posts MSG_CLIENT_EVENT with the code and the snapshot (and, for
// ClientRefused, the reason in it), which lives for the post only. A program text that cannot
// be copied leaves the snapshot without one.
void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t refusal = 0);
// Posts MSG_CLIENT_EVENT for a snapshot made already (its code in it).
void postClientSnapshot(const ClientSnapshot& snapshot);

}  // namespace brantis
