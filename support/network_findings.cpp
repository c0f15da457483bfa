#include "support/network_findings.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "support/format_bounded.h"

namespace brantis {

namespace {

// An IPv4 header without options is 20 bytes, an IPv6 header without extensions 40; UDP adds 8 to
// either.
constexpr uint32_t Ipv4UdpHeaderBytes = 28;
constexpr uint32_t Ipv6UdpHeaderBytes = 48;
constexpr uint32_t FixRoom = 256;

}  // namespace

// Any family other than AF_INET6 is counted as IPv4.
uint32_t datagramHeaderBytes(int family) {
  return family == AF_INET6 ? Ipv6UdpHeaderBytes : Ipv4UdpHeaderBytes;
}

uint32_t largestUnfragmentedPayload(uint32_t mtu, int family) {
  const uint32_t headers = datagramHeaderBytes(family);
  // The comparison keeps the unsigned subtraction from wrapping: an MTU of 1500 gives 1472 over
  // IPv4 and 1452 over IPv6, an MTU of 20 gives 0.
  return mtu > headers ? mtu - headers : 0;
}

FindingSeverity judgeDatagramFit(uint32_t packetSize, uint32_t mtu, int family) {
  if (mtu == 0) {
    return FindingSeverity::Ok;
  }
  // Summed in 64 bits so that a huge packetSize cannot wrap round to a small total. An exact fit
  // passes: over IPv4 with MTU 1500, 1472 is Ok and 1473 warns.
  return static_cast<uint64_t>(packetSize) + datagramHeaderBytes(family) > mtu ? FindingSeverity::Warning
                                                                               : FindingSeverity::Ok;
}

FindingSeverity judgeBufferLimit(uint64_t limit, uint64_t asked) {
  return limit < asked ? FindingSeverity::Warning : FindingSeverity::Ok;
}

void noteCarrier(FindingList& findings, const char16_t* group, const InterfaceFacts& carrier) {
  char16_t fix[FixRoom];
  const uint32_t linked = IFF_UP | IFF_RUNNING;
  // Both bits must be set: an interface that is up but has no cable shows IFF_UP without
  // IFF_RUNNING.
  if ((carrier.flags & linked) != linked) {
    formatBounded(fix, FixRoom, u"connect its link, or bring it up: ip link set dev %hs up", carrier.name);
    findings.note(FindingSeverity::Warning, fix,
                  u"Interface %hs, which carries the multicast group %s, has no link: nothing reaches the "
                  u"clients through it until it has.",
                  carrier.name, group);
  }
  // Tested apart from the link, so an interface lacking both gets two warnings; the Ok finding
  // below needs both tests passed.
  if ((carrier.flags & IFF_MULTICAST) == 0) {
    formatBounded(fix, FixRoom, u"turn it on: ip link set dev %hs multicast on", carrier.name);
    findings.note(FindingSeverity::Warning, fix,
                  u"Interface %hs, which carries the multicast group %s, does not have the multicast flag: "
                  u"Linux still sends and receives the group on it, but network cards and switches that "
                  u"go by the flag may not pass the group.",
                  carrier.name, group);
  }
  if ((carrier.flags & linked) == linked && (carrier.flags & IFF_MULTICAST) != 0) {
    findings.note(FindingSeverity::Ok, nullptr,
                  u"The multicast group %s goes out through interface %hs, which is up and has the "
                  u"multicast flag.",
                  group, carrier.name);
  }
}

void noteGroupRoute(FindingList& findings, const char16_t* group, int family, int routeError,
                    const RouteFacts& route, bool routeRequired, const char16_t* consequence) {
  if (routeError == 0) {
    noteCarrier(findings, group, route.carrier);
    return;
  }
  InterfaceFacts candidate;
  // device may point into candidate, which must therefore outlive the formatting below. When no
  // multicast interface is found, the command shows eth0 as an example.
  const char* device = findMulticastInterface(&candidate) ? candidate.name : "eth0";
  char16_t fix[FixRoom];
  formatBounded(fix, FixRoom,
                family == AF_INET6 ? u"add a route: ip -6 route add ff00::/8 dev %hs"
                                   : u"add a route: ip route add 224.0.0.0/4 dev %hs",
                device);
  findings.note(routeRequired ? FindingSeverity::Blocking : FindingSeverity::Warning, fix,
                u"No route covers the multicast group %s (%hs): %s.", group, std::strerror(routeError),
                consequence);
}

void noteDatagramFit(FindingList& findings, uint32_t packetSize, int family, const RouteFacts& route) {
  // The route's own MTU takes precedence over the interface's; 0 means the route sets none.
  const uint32_t mtu = route.routeMtu != 0 ? route.routeMtu : route.carrier.mtu;
  if (judgeDatagramFit(packetSize, mtu, family) == FindingSeverity::Ok) {
    findings.note(FindingSeverity::Ok, nullptr,
                  u"Packet size %u fits the MTU %u of interface %hs: each datagram goes whole.", packetSize,
                  mtu, route.carrier.name);
    return;
  }
  const uint32_t largest = largestUnfragmentedPayload(mtu, family);
  char16_t fix[FixRoom];
  formatBounded(fix, FixRoom, u"set the packet size to %u or less", largest);
  findings.note(FindingSeverity::Warning, fix,
                u"Packet size %u with %u bytes of IP and UDP headers is above the MTU %u of interface %hs: "
                u"every datagram is sent in fragments, and one fragment lost loses the whole datagram.",
                packetSize, datagramHeaderBytes(family), mtu, route.carrier.name);
}

void noteBufferLimit(FindingList& findings, const char* setting, int readError, uint64_t limit,
                     uint64_t asked, const char16_t* asker, const char16_t* consequence) {
  // An unreadable limit ends here, before limit is compared or shown.
  if (readError != 0) {
    findings.note(FindingSeverity::Warning, nullptr,
                  u"The limit %hs cannot be read (%hs): it is not checked.", setting,
                  std::strerror(readError));
    return;
  }
  // %llu needs exactly this type: variadic arguments are not converted, and uint64_t may be
  // unsigned long.
  const auto shownLimit = static_cast<unsigned long long>(limit);
  const auto shownAsked = static_cast<unsigned long long>(asked);
  if (judgeBufferLimit(limit, asked) == FindingSeverity::Ok) {
    findings.note(FindingSeverity::Ok, nullptr, u"%hs is %llu bytes: %s gets the %llu bytes it asks for.",
                  setting, shownLimit, asker, shownAsked);
    return;
  }
  char16_t fix[FixRoom];
  formatBounded(fix, FixRoom, u"raise it: sysctl -w %hs=%llu", setting, shownAsked);
  findings.note(FindingSeverity::Warning, fix,
                u"%hs is %llu bytes, less than the %llu bytes %s asks for: %s.", setting, shownLimit,
                shownAsked, asker, consequence);
}

void noteGrantedBuffer(FindingList& findings, const char* setting, int measureError, uint64_t granted,
                       uint64_t asked, const char16_t* asker, const char16_t* consequence) {
  if (measureError != 0 || granted < asked) {
    noteBufferLimit(findings, setting, measureError, granted, asked, asker, consequence);
    return;
  }
  findings.note(FindingSeverity::Ok, nullptr,
                u"%hs is not readable here, and a socket is given the %llu bytes %s asks for.", setting,
                static_cast<unsigned long long>(asked), asker);
}

void noteEphemeralPort(FindingList& findings, const char16_t* setting, uint32_t port, uint32_t low,
                       uint32_t high, bool reserved) {
  if (port < low || port > high || reserved) {
    return;
  }
  char16_t fix[FixRoom];
  formatBounded(fix, FixRoom,
                u"set the %s outside %u-%u, or reserve it: add %u to net.ipv4.ip_local_reserved_ports",
                setting, low, high, port);
  findings.note(FindingSeverity::Warning, fix,
                u"net.ipv4.ip_local_port_range (%u-%u), where this host's outgoing connections take "
                u"their ports, holds the %s %u: one of those connections may hold the port when the "
                u"server starts.",
                low, high, setting, port);
}

void noteSharedResolverPort(FindingList& findings, uint32_t port, bool roomsKnown, uint32_t rooms) {
  if (!roomsKnown) {
    findings.note(
        FindingSeverity::Warning, nullptr,
        u"The resolver port %u is shared with other sockets, and the rooms of this host could not be "
        u"listed: should they be no brantis-servers, look-ups sent to this host may reach them "
        u"instead of this server.",
        port);
    return;
  }
  if (rooms > 0) {
    findings.note(FindingSeverity::Ok, nullptr,
                  u"The resolver port %u is shared with another brantis-server of this host (%u room%hs "
                  u"registered): each room is found by its name.",
                  port, rooms, rooms == 1 ? "" : "s");
    return;
  }
  char16_t fix[FixRoom];
  formatBounded(
      fix, FixRoom,
      u"change the resolver port setting, or stop the program that holds it (ss -lnup 'sport = :%u')", port);
  findings.note(FindingSeverity::Blocking, fix,
                u"The resolver port %u is held by another program that shares it: look-ups sent to this host "
                u"would reach that program instead of this server.",
                port);
}

}  // namespace brantis
