// What the transport's threads share besides the class: the few constants and socket helpers
// that the listener, the accept-and-receive thread and the send thread all use. Only the
// transport's own .cpp files include this.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "platform/socket.h"
#include "server/client_slot.h"

namespace brantis::transport_internal {

// How often a starting transport thread looks whether its start was confirmed.
constexpr uint32_t StartLookMs = 20;
constexpr uint16_t ListenerRequestedEvents = 0x300;

// A receive or send that found nothing to do now, as opposed to a failed connection.
inline bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

inline void shutDownAndClose(Socket socket) {
  shutdown(socket, SHUT_RDWR);
  closeSocket(socket);
}

// Marks the slot Dropping and takes it out of the multicast. True when this call made the
// change, so that only one of the two transport threads reports it.
inline bool markDropping(ClientSlot& slot) {
  const uint32_t before = setFlags(slot, Dropping);
  clearFlags(slot, Ready);
  return (before & Dropping) == 0;
}

}  // namespace brantis::transport_internal
