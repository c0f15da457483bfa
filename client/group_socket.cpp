#include "client/group_socket.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brantis {

namespace {

void askForReceiveBuffer(Socket socket) {
  const int wanted = WantedReceiveBuffer;
  // As root the system limit (net.core.rmem_max) does not apply.
  if (geteuid() == 0 && setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) == 0) {
    return;
  }
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
}

// Older systems refuse UDP GRO, and some set it but cannot report it; on those the socket
// goes on without, so that receivesCoalesced always tells what the socket does.
bool askForCoalescing(Socket socket) {
  const int on = 1;
  if (setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) {
    return false;
  }
  if (receivesCoalesced(socket)) {
    return true;
  }
  const int off = 0;
  setsockopt(socket, SOL_UDP, UDP_GRO, &off, sizeof(off));
  return false;
}

}  // namespace

bool receivesCoalesced(Socket socket) {
  int value = 0;
  socklen_t length = sizeof(value);
  return getsockopt(socket, SOL_UDP, UDP_GRO, &value, &length) == 0 && value != 0;
}

int openGroupSocket(const sockaddr_in& group, in_addr interfaceAddress, GroupSocket* out,
                    const char** failedStep) {
  *out = GroupSocket{};
  const Socket socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    *failedStep = "socket";
    return errno;
  }
  const int on = 1;
  const int off = 0;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  askForReceiveBuffer(socket);
  int granted = 0;
  socklen_t grantedLength = sizeof(granted);
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0) {
    out->receiveBuffer = granted / 2;
  }
  out->coalescing = askForCoalescing(socket);
  const bool multicast = IN_MULTICAST(ntohl(group.sin_addr.s_addr));
  // Only the groups this socket joined, not every group some socket of the host joined.
  if (multicast) {
    setsockopt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  }
  // Bound to the group address, the socket sees only that group's datagrams; where that is
  // refused (a unicast address that is not this host's) it is bound as any address.
  sockaddr_in bound = group;
  if (bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0) {
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0) {
      const int error = errno;
      closeSocket(socket);
      *failedStep = "bind";
      return error;
    }
  }
  if (multicast) {
    ip_mreq membership{};
    membership.imr_multiaddr = group.sin_addr;
    membership.imr_interface = interfaceAddress;
    if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      const int error = errno;
      closeSocket(socket);
      *failedStep = "join";
      return error;
    }
    out->joined = true;
  }
  out->socket = socket;
  return 0;
}

}  // namespace brantis
