// Where a UDP datagram was sent to, and answers sent from a chosen local address: a socket
// bound to every local address learns, for each datagram, the address its sender named and
// whether that was this host's own (unicast) or a broadcast or group, and can answer from the
// address that was asked, as a socket bound to that address alone would.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

struct DatagramDestination {
  // The local address the datagram reached (IPv4 as mapped IPv6); all zero when unknown.
  in6_addr local{};
  // False for a broadcast or a group; true for one of this host's addresses, and when the
  // system did not say.
  bool unicast = true;
};

// The IPv4 address as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
in6_addr mappedIpv4(in_addr address);

// The address family of the socket's local address; 0 when it cannot be read.
int boundFamily(Socket socket);

// Asks the system to report each datagram's destination (IPv4, and IPv6 on an IPv6 socket);
// 0 or the error.
int reportDestinations(Socket socket, int family);

// Receives one datagram as recvfrom does with MSG_TRUNC (its whole length, -1 on error), and
// its destination.
int64_t receiveWithDestination(Socket socket, uint8_t* buffer, uint32_t capacity, sockaddr_storage* sender,
                               socklen_t* senderLength, DatagramDestination* destination);

// Sends `data` to `peer` from the socket, with `local` as its source address unless that is
// all zero; 0 or the error. A socket of `family` AF_INET takes an IPv4 (mapped) source only.
int sendFromAddress(Socket socket, int family, const uint8_t* data, uint32_t size, const sockaddr* peer,
                    socklen_t peerLength, const in6_addr& local);

}  // namespace brantis
