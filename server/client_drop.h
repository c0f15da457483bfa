// Dropping one client from inside the session: the session thread for a peer that keeps
// asking for recasts it cannot have, the multicast thread for one that never acknowledges.
// The slot is marked the way the transport marks a failed connection and its socket is shut
// down, so that the accept-and-receive thread sees the end and removes it.
#pragma once

#include <cstdint>

#include "server/client_table.h"

namespace brantis {

// The caller holds the table's gate shared and `index` is a client's slot. True when this call
// marked it Dropping (and posted its removal with the reason, a ClientGoneReason), false when it
// was going already.
bool dropClient(ClientTable& clients, uint32_t index, uint32_t reason) REQUIRES_SHARED(clients);

}  // namespace brantis
