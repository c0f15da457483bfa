// A front-end's own queue of the client events it keeps: an observer appends a copy of each
// snapshot on the posting thread, the front-end's thread takes them from the front, oldest
// first, so that the core never waits for it.
#pragma once

#include <cstdint>

#include "server/server_reports.h"
#include "support/critical_section_base.h"
#include "support/grow_array.h"

namespace brantis {

// A new copy of the snapshot, its program text included, for an observer that keeps it; null
// when memory ran out. Freed with freeClientSnapshot.
ClientSnapshot* copyClientSnapshot(const ClientSnapshot& snapshot);
void freeClientSnapshot(ClientSnapshot* snapshot);

class ClientEventQueue : public CriticalSectionBase {
 public:
  ClientEventQueue() = default;
  ~ClientEventQueue() override;

  // Queues a copy; false (the event lost) when memory ran out.
  bool pushCopy(const ClientSnapshot& snapshot) EXCLUDES(criticalSection);
  // The oldest snapshot, now owned by the caller, or null when the queue is empty.
  ClientSnapshot* takeFront() EXCLUDES(criticalSection);
  // Frees every queued snapshot.
  void clear() EXCLUDES(criticalSection);

 private:
  // Takes ownership on success; on failure the caller still owns the snapshot.
  bool push(ClientSnapshot* snapshot) EXCLUDES(criticalSection);

  // The queued snapshots are those from head_ on, oldest first.
  GrowArray<ClientSnapshot*> items_ GUARDED_BY(criticalSection){32};
  uint32_t head_ GUARDED_BY(criticalSection) = 0;
};

}  // namespace brantis
