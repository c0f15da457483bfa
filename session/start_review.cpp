#include "session/start_review.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "multicast/group_sender.h"
#include "multicast/room_registry.h"
#include "multicast/start_checks.h"
#include "platform/ipv4_address.h"
#include "platform/memory.h"
#include "platform/network_facts.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "server/client_transport.h"
#include "session/session_core.h"
#include "support/format_bounded.h"
#include "support/network_findings.h"

namespace brantis {

namespace {

constexpr const char16_t* GroupFix = u"set the multicast address to a group such as 239.198.10.10";

// The resolver port may be held by the resolvers of other servers of this host, which share it
// and register their rooms before they bind it; held otherwise, or no port at all, it is judged
// as any port.
void noteResolverPort(FindingList& findings, uint32_t port) {
  uint32_t holders = 0;
  uint32_t rooms = 0;
  if (port != 0 && port <= UINT16_MAX && probeWildcardPort(SOCK_DGRAM, port) == 0 &&
      countUdpSockets(port, &holders) && holders > 0) {
    const bool roomsKnown = countRooms(port, &rooms);
    noteSharedResolverPort(findings, port, roomsKnown, rooms);
  } else {
    notePort(findings, u"resolver port", port, SOCK_DGRAM);
  }
}

void noteSettings(SessionCore& server, bool rescan, FindingList& findings, char16_t* reason) {
  const bool sizeUsable =
      checkPacketSize(server.packetSize, reason, StartReasonCapacity) == StartCheck::Passed;
  if (sizeUsable) {
    findings.note(FindingSeverity::Ok, nullptr, u"Packet size %u can be used.", server.packetSize);
  } else {
    findings.note(FindingSeverity::Blocking, nullptr, u"%s", reason);
  }
  {
    // The set's lock: the front-end may be scanning it for its display, a data request or a
    // multicast reading through it.
    const ImageFileSet::Access image(server.files);
    if (checkImageSet(*image, rescan, reason, StartReasonCapacity) == StartCheck::Passed) {
      noteImageGap(*image, findings);
    } else {
      findings.note(FindingSeverity::Blocking, nullptr, u"%s", reason);
    }
  }
  const uint32_t tcpPort = server.tcpPort.load(std::memory_order_acquire);
  const uint32_t multicastPort = server.multicastPort.load(std::memory_order_acquire);
  notePort(findings, u"TCP port", tcpPort, SOCK_STREAM);
  if (multicastPort == 0) {
    findings.note(FindingSeverity::Ok, nullptr, u"The multicast port is the TCP port.");
  } else {
    notePort(findings, u"multicast port", multicastPort, 0);
  }
  noteResolverPort(findings, server.resolverPort);
}

// What a client must know to join: the name it asks for, and the password, if any. The name
// counts as the bytes the server compares, which are the bytes a client sends.
void noteAdmission(const SessionCore& server, FindingList& findings) {
  const auto nameBytes =
      static_cast<uint32_t>(server.sessionName == nullptr ? 0 : std::strlen(server.sessionName));
  if (nameBytes > MaxSessionName) {
    findings.note(FindingSeverity::Blocking, u"shorten the session name to at most 61 bytes",
                  u"The session name takes %u bytes, more than the %u a client's request carries: no "
                  u"client could join the session.",
                  nameBytes, MaxSessionName);
  } else {
    findings.note(FindingSeverity::Ok, nullptr,
                  u"The session name takes %u of the %u bytes a client's request carries.", nameBytes,
                  MaxSessionName);
  }
  if (server.password == nullptr || server.password[0] == 0) {
    findings.note(FindingSeverity::Warning, nullptr,
                  u"No password is set: anyone on the network can join the session.");
  }
}

// The group address, the way to it and whether a datagram fits that way.
void noteGroup(SessionCore& server, FindingList& findings) {
  const char* text = server.multicastAddressText;
  if (text == nullptr || text[0] == 0) {
    findings.note(FindingSeverity::Blocking, GroupFix, u"Multicast address is missing.");
    return;
  }
  sockaddr_storage group{};
  if (!parseGroupAddress(text, 0, group)) {
    findings.note(FindingSeverity::Blocking, GroupFix,
                  u"The multicast address %hs is not a numeric IPv4 or IPv6 address.", text);
    return;
  }
  // Only the IPv4 socket has each client's interface named on it; a mapped IPv4 address is sent
  // from the IPv6 socket as IPv4, by the system's choice of interface.
  const bool interfaceNamed = group.ss_family == AF_INET;
  // A mapped IPv4 address stands for the IPv4 address; anything else stays as it is.
  toIpv4(group);
  RouteFacts route;
  const int routeError = lookUpRoute(group, &route);
  const int family = group.ss_family;
  char16_t shown[128];
  formatBounded(shown, sizeof shown / sizeof shown[0], u"%hs", text);
  if (isMulticastAddress(group)) {
    // A group whose interface is named needs no route; any other goes where the routes send it.
    noteGroupRoute(findings, shown, family, routeError, route, !interfaceNamed,
                   !interfaceNamed ? u"no datagram can be sent to it"
                                   : u"the server still sends the group through the interface of each "
                                     u"client's connection, but a program on this host that sends to it or "
                                     u"joins it without naming an interface fails");
  } else if (routeError != 0) {
    findings.note(
        FindingSeverity::Blocking, GroupFix,
        u"No route leads to %s, which is not a multicast group (%hs): no datagram can be sent to it.", shown,
        std::strerror(routeError));
    return;
  } else if (route.kind == RouteKind::Broadcast) {
    findings.note(FindingSeverity::Blocking, GroupFix,
                  u"%s is a broadcast address: the server's group socket is not allowed to send to it.",
                  shown);
    return;
  } else {
    findings.note(
        FindingSeverity::Warning, GroupFix,
        u"%s is not a multicast group (224.0.0.0 to 239.255.255.255, or ff00::/8): only the host with "
        u"that address receives the datagrams, the other clients fetch the image over their "
        u"connections.",
        shown);
  }
  if (routeError == 0 && server.packetSize >= MinPacketSize && server.packetSize <= MaxPacketSize) {
    noteDatagramFit(findings, server.packetSize, family, route);
  }
}

void noteBuffers(FindingList& findings) {
  uint64_t limit = 0;
  int error = readKernelNumber(SendBufferLimitPath, &limit);
  noteBufferLimit(findings, "net.core.wmem_max", error, limit, SendBufferBytes, u"the multicast socket",
                  u"bursts of datagrams wait for room in a smaller buffer");
  error = readKernelNumber(ReceiveBufferLimitPath, &limit);
  noteBufferLimit(findings, "net.core.rmem_max", error, limit, ListenerReceiveBuffer,
                  u"each client's control connection",
                  u"recast requests from many clients at once wait longer for room");
}

}  // namespace

void reviewStart(SessionCore& server, bool rescan, FindingList& findings) {
  auto* reason = static_cast<char16_t*>(allocate(wideBytesFor(StartReasonCapacity)));
  if (reason == nullptr) {
    findings.note(FindingSeverity::Blocking, nullptr, u"Out of memory while checking the settings.");
    return;
  }
  noteSettings(server, rescan, findings, reason);
  release(reason);
  noteAdmission(server, findings);
  noteGroup(server, findings);
  noteBuffers(findings);
}

}  // namespace brantis
