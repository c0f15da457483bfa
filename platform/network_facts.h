// What the system says about the network a session would use, for the start-up checks of the
// server and the receiver: the route and interface that would carry an address, a machine's
// interfaces, the kernel's socket buffer limits, and whether a port can be bound. Facts only;
// what they mean for a session is judged above this layer.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace brantis {

constexpr const char* ReceiveBufferLimitPath = "/proc/sys/net/core/rmem_max";
constexpr const char* SendBufferLimitPath = "/proc/sys/net/core/wmem_max";
constexpr const char* LocalPortRangePath = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr const char* ReservedPortsPath = "/proc/sys/net/ipv4/ip_local_reserved_ports";

struct InterfaceFacts {
  char name[IF_NAMESIZE] = {};
  uint32_t flags = 0;  // IFF_UP, IFF_RUNNING, IFF_MULTICAST, IFF_LOOPBACK, ...
  uint32_t mtu = 0;
};

// How the route that covers an address delivers to it.
enum class RouteKind : uint8_t { Unicast, Local, Broadcast, Multicast, Other };

struct RouteFacts {
  RouteKind kind = RouteKind::Other;
  InterfaceFacts carrier;  // the interface the route sends through
  uint32_t routeMtu = 0;   // the route's own MTU when it sets one, else 0
};

// 0 with the route the system would send a datagram to `destination` by (IPv4 or IPv6); the
// system's error otherwise, ENETUNREACH when no route covers it.
int lookUpRoute(const sockaddr_storage& destination, RouteFacts* out);

// The interface that holds the local IPv4 address; false when none does.
bool findInterfaceOfAddress(in_addr address, InterfaceFacts* out);

// The first interface that is up and has the multicast flag, one that is not loopback before
// loopback; false when there is none.
bool findMulticastInterface(InterfaceFacts* out);

// The decimal number a kernel setting file (such as ReceiveBufferLimitPath) holds; 0 or errno.
int readKernelNumber(const char* path, uint64_t* value);

// The buffer a socket is given when it asks for `asked` bytes with `option` (SO_SNDBUF or
// SO_RCVBUF), in the bytes asked for: the smaller of `asked` and the kernel's limit
// (net.core.wmem_max, rmem_max). Where /proc/sys cannot be read (a service sandbox hides it)
// this is how the limit is learnt. 0 or errno.
int measureSocketBuffer(int option, uint64_t asked, uint64_t* granted);

// The ports the system takes for outgoing connections, net.ipv4.ip_local_port_range, from the
// file at `path` (two numbers); 0 or errno.
int readLocalPortRange(const char* path, uint32_t* low, uint32_t* high);

// Whether `port` is in the reserved list at `path` (net.ipv4.ip_local_reserved_ports: ports
// and ranges such as "8080,48270-48279", or empty), which outgoing connections never take;
// 0 or errno.
int readPortReserved(const char* path, uint32_t port, bool* reserved);

// Whether a socket of `type` (SOCK_STREAM, SOCK_DGRAM) can be bound to `port` on every local
// address as the server binds its own (dual-stack, address sharing on): 0, or the error of the
// bind (EADDRINUSE: another program holds the port).
int probeWildcardPort(int type, uint32_t port);

// How many UDP sockets of this network namespace are bound to `port`, whether or not they share
// it, as the system lists them (nothing is bound to find out, so that a resolver starting at
// the same moment is not kept from the port); false when the list could not be read.
bool countUdpSockets(uint32_t port, uint32_t* count);

}  // namespace brantis
