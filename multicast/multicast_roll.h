// The roll of one multicast's ready clients: who was ready when it began, who left or was
// dropped before Multicast finished went out and where the stream was at that moment, and who
// was still there to receive it. The multicast thread keeps it; front-ends copy the last one.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"
#include "server/client_slot.h"
#include "server/client_table.h"
#include "server/server_reports.h"
#include "support/grow_array.h"

namespace brantis {

class MulticastRoll {
 public:
  MulticastRoll() = default;
  MulticastRoll(const MulticastRoll&) = delete;
  MulticastRoll& operator=(const MulticastRoll&) = delete;

  // The multicast thread's, in this order: begin once the multicast is set up (takes the
  // table's gate shared); noteDepartures whenever it may have moved (cheap while no client
  // left: one look at the table's count of departures; takes the gate shared otherwise);
  // noteStayed for each client Multicast finished was queued to, inside the caller's shared
  // hold; finish when all were told. The position is the stream's, in bytes.
  void begin(ClientTable& clients, uint64_t imageBytes);
  void noteDepartures(ClientTable& clients, uint64_t position);
  void noteStayed(const ClientSlot& slot);
  void finish(uint64_t position);
  // The next departure noticed and not yet taken, or null; the multicast thread's, to report
  // each once while it holds no lock. Valid until the next call on the roll.
  const Departure* takeDeparture();

  // The roll call of the multicast that finished last; empty before the first and while one
  // runs, and after one whose set-up failed. Any thread.
  RollCall lastRollCall() const;

 private:
  struct Entry {
    uint64_t clientId;
    Departure client;
    bool gone;
    bool stayed;
  };

  void noteGone(Entry& entry, uint64_t position);

  // The multicast thread's own.
  GrowArray<Entry> entries_{ClientTableGrowStep};
  // Indices into entries_ of the departures, in the order they were noticed.
  GrowArray<uint32_t> gone_{ClientTableGrowStep};
  uint32_t ready_ = 0;
  uint32_t stayed_ = 0;
  uint32_t seenDepartures_ = 0;
  uint32_t nextReport_ = 0;
  uint64_t imageBytes_ = 0;
  // Guards published_: the multicast thread takes it to publish at finish, front-ends to copy
  // it out. Innermost: nothing else is taken while it is held.
  mutable CriticalSection publishLock_;
  RollCall published_ GUARDED_BY(publishLock_);
};

}  // namespace brantis
