// Client events: a snapshot of one client's state (its type in server/server_reports.h), queued
// for the front-end thread, announced by a posted MSG_CLIENT_EVENT. The queue is process-wide;
// producers append at the end and the front-end takes from the front
// (MulticastServer::takeClientEvent), one snapshot per posted message.
#pragma once

#include <cstdint>

#include "server/server_reports.h"
#include "support/critical_section_base.h"
#include "support/grow_array.h"

namespace brantis {

struct ClientSlot;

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
