#include "server/client_drop.h"

#include <sys/socket.h>

#include "server/client_events.h"

namespace brantis {

bool dropClient(ClientTable& clients, uint32_t index, uint32_t reason) {
  ClientSlot& slot = clients.clientSlots[index];
  const uint32_t before = setFlags(slot, Dropping);
  if ((before & Dropping) != 0) {
    return false;
  }
  // Ready, Busy and an open series go with it at once, with their share of the counters, so
  // that no pass waits for the client while the transport removes it (which then finds
  // nothing left to count down). Its later messages are not handled: it is Dropping.
  const uint32_t held = clearFlags(slot, Ready | Busy | RecastRequested);
  if ((held & Busy) != 0) {
    clients.busyCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  if ((held & RecastRequested) != 0) {
    clients.recastRequestCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  clients.departures.fetch_add(1, std::memory_order_acq_rel);
  postClientEvent(slot, ClientRemoved, reason);
  const Socket socket = socketOf(clients.sockets[index]);
  if (socket != InvalidSocket) {
    shutdown(socket, SHUT_RDWR);
  }
  return true;
}

}  // namespace brantis
