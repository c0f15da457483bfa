// The judgements of the network that the server and the receiver share: the route and the
// interface that carry the multicast group, whether a datagram fits the interface's MTU, and
// a kernel socket buffer limit against what a socket asks for. Each adds its finding to a list.
#pragma once

#include <cstdint>

#include "platform/network_facts.h"
#include "support/start_findings.h"

namespace brantis {

// The IP and UDP headers around a datagram's payload: 28 bytes over IPv4, 48 over IPv6.
uint32_t datagramHeaderBytes(int family);

// The largest payload one unfragmented datagram carries over `mtu`; 0 when none fits.
uint32_t largestUnfragmentedPayload(uint32_t mtu, int family);

// Warning when a payload of packetSize bytes is fragmented over mtu (0: unknown, Ok).
FindingSeverity judgeDatagramFit(uint32_t packetSize, uint32_t mtu, int family);

// Warning when the kernel limit is below what a socket asks for.
FindingSeverity judgeBufferLimit(uint64_t limit, uint64_t asked);

// The route to `group` (a numeric address, shown as given) as lookUpRoute found it
// (routeError its result). Without a route the finding blocks when `routeRequired` (the
// datagrams or the join go where the system's routes send them), else it warns; `consequence`
// says what goes wrong, in a clause after a colon. With a route, the carrying interface's
// link and multicast flag are judged.
void noteGroupRoute(FindingList& findings, const char16_t* group, int family, int routeError,
                    const RouteFacts& route, bool routeRequired, const char16_t* consequence);

// The carrying interface's link and multicast flag, for the group named.
void noteCarrier(FindingList& findings, const char16_t* group, const InterfaceFacts& carrier);

// A datagram of packetSize payload bytes against the MTU of the route (its own, else its
// interface's).
void noteDatagramFit(FindingList& findings, uint32_t packetSize, int family, const RouteFacts& route);

// A kernel buffer limit (setting: its sysctl name, such as "net.core.wmem_max"; readError what
// reading it gave) against the bytes that `asker` asks for; `consequence` says what a smaller
// buffer costs.
void noteBufferLimit(FindingList& findings, const char* setting, int readError, uint64_t limit,
                     uint64_t asked, const char16_t* asker, const char16_t* consequence);

// The same limit where its setting cannot be read (a service's sandbox hides /proc/sys), as a
// socket that asks for `asked` bytes is given `granted` (measureError: what measuring it gave).
void noteGrantedBuffer(FindingList& findings, const char* setting, int measureError, uint64_t granted,
                       uint64_t asked, const char16_t* asker, const char16_t* consequence);

// A fixed port (the setting: "TCP port", ...) that lies in the range the system takes the
// ports of outgoing connections from, [low, high], and is not reserved: a warning, since any
// outgoing connection of the host may hold it at the moment the server starts.
void noteEphemeralPort(FindingList& findings, const char16_t* setting, uint32_t port, uint32_t low,
                       uint32_t high, bool reserved);

// A resolver port that other sockets hold while sharing it, as servers of this host bind their
// resolver: fine when `rooms` other rooms are registered on it (each answers for its own
// name and hands on the others' look-ups), an error when none is, since a program that is no
// server then takes the look-ups sent to this host; a warning when the rooms could not be
// listed (`roomsKnown` false).
void noteSharedResolverPort(FindingList& findings, uint32_t port, bool roomsKnown, uint32_t rooms);

}  // namespace brantis
