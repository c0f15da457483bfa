// The receiver's socket for the session's datagrams: bound to the multicast port with
// SO_REUSEADDR (so several receivers can share a host), a receive buffer large enough for
// bursts at line rate, coalesced receives (UDP GRO) where the system has them, and membership
// of the group on the interface of the control connection. A unicast group address is taken
// as it is: no membership, datagrams come to this host directly.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

constexpr int WantedReceiveBuffer = 32 * 1024 * 1024;
// Below this a burst overflows the buffer; the receiver says so.
constexpr int SmallReceiveBuffer = 1024 * 1024;

struct GroupSocket {
  Socket socket = InvalidSocket;
  // The receive buffer the system granted (what it reports, halved back: Linux doubles it
  // for its own book-keeping).
  int receiveBuffer = 0;
  bool joined = false;  // group membership was taken (a multicast group)
  // UDP GRO is on: one receive may return several datagrams of one sender back to back.
  bool coalescing = false;
};

// Whether the socket has UDP GRO on, as the system reports it. The receiver asks the socket
// itself, so it can never take coalesced messages into buffers of one datagram.
bool receivesCoalesced(Socket socket);

// `group` is the group address with the multicast port; `interfaceAddress` the control
// connection's local IPv4 address. 0 on success, else the error (socket, bind or join);
// *failedStep names the step that failed.
int openGroupSocket(const sockaddr_in& group, in_addr interfaceAddress, GroupSocket* out,
                    const char** failedStep);

}  // namespace brantis
