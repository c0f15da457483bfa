// Client events: a snapshot of one client's state (its type in server/server_reports.h), handed
// on the posting thread to whoever hears MSG_CLIENT_EVENT (the server's observers) for the call
// only. A front-end that keeps them copies each into a queue of its own (client_event_queue.h).
#pragma once

#include <cstdint>

#include "server/server_reports.h"

namespace brantis {

struct ClientSlot;

// Snapshots the slot and posts MSG_CLIENT_EVENT with the code and the snapshot, which lives for
// the post only; the detail is the reason of ClientRefused (a ClientRefusal) and of ClientRemoved
// (a ClientGoneReason). A program text that cannot be copied leaves the snapshot without one.
void postClientEvent(const ClientSlot& slot, uint32_t code, uint32_t detail = 0);
// Posts MSG_CLIENT_EVENT for a snapshot made already (its code in it).
void postClientSnapshot(const ClientSnapshot& snapshot);

}  // namespace brantis
