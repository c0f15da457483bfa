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
#include "support/service_access.h"
#include "support/text_conversion.h"
#include "support/utf8_codec.h"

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

// The ports the system takes for outgoing connections, read once for every port checked;
// where they cannot be read (a sandbox that hides /proc/sys) nothing is said.
struct EphemeralRange {
  bool known = false;
  uint32_t low = 0;
  uint32_t high = 0;
};

EphemeralRange readEphemeralRange() {
  EphemeralRange range;
  range.known = readLocalPortRange(LocalPortRangePath, &range.low, &range.high) == 0;
  return range;
}

// A fixed port the server binds against that range; the reserved list is read only for a
// port inside it.
void noteEphemeral(FindingList& findings, const EphemeralRange& range, const char16_t* setting,
                   uint32_t port) {
  if (!range.known || port == 0 || port > UINT16_MAX) {
    return;
  }
  bool reserved = false;
  if (port >= range.low && port <= range.high && readPortReserved(ReservedPortsPath, port, &reserved) != 0) {
    reserved = false;
  }
  noteEphemeralPort(findings, setting, port, range.low, range.high, reserved);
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
    char16_t fix[FindingFixCapacity] = {};
    if (checkImageSet(*image, rescan, reason, StartReasonCapacity, fix) == StartCheck::Passed) {
      noteImageGap(*image, findings);
    } else {
      findings.note(FindingSeverity::Blocking, fix, u"%s", reason);
    }
  }
  const uint32_t tcpPort = server.tcpPort.load(std::memory_order_acquire);
  const uint32_t multicastPort = server.multicastPort.load(std::memory_order_acquire);
  const EphemeralRange ephemeral = readEphemeralRange();
  notePort(findings, u"TCP port", tcpPort, SOCK_STREAM);
  noteEphemeral(findings, ephemeral, u"TCP port", tcpPort);
  if (multicastPort == 0) {
    findings.note(FindingSeverity::Ok, nullptr, u"The multicast port is the TCP port.");
  } else {
    notePort(findings, u"multicast port", multicastPort, 0);
  }
  noteResolverPort(findings, server.resolverPort);
  noteEphemeral(findings, ephemeral, u"resolver port", server.resolverPort);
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
  // Shown as a client must type it, in quotes so that blanks or quotes of its own are seen.
  char16_t shown[2 * MaxSessionName + 2];
  toWide(conversionCodePage, shown, sizeof shown / sizeof shown[0], server.sessionName, -1);
  if (server.password == nullptr || server.password[0] == 0) {
    findings.note(FindingSeverity::Ok, nullptr, u"The session name is \"%s\".", shown);
    findings.note(FindingSeverity::Warning, nullptr,
                  u"No password is set: anyone on the network can join the session.");
  } else {
    findings.note(FindingSeverity::Ok, nullptr, u"The session name is \"%s\"; a password is set.", shown);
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

// A kernel buffer limit as its setting says, or, where a sandbox hides /proc/sys, as a socket
// that asks for the bytes is given them.
void noteBuffer(FindingList& findings, const char* setting, const char* path, int option, uint64_t asked,
                const char16_t* asker, const char16_t* consequence) {
  uint64_t limit = 0;
  const int error = readKernelNumber(path, &limit);
  if (error == 0) {
    noteBufferLimit(findings, setting, error, limit, asked, asker, consequence);
    return;
  }
  uint64_t granted = 0;
  const int measured = measureSocketBuffer(option, asked, &granted);
  noteGrantedBuffer(findings, setting, measured, granted, asked, asker, consequence);
}

void noteBuffers(FindingList& findings) {
  noteBuffer(findings, "net.core.wmem_max", SendBufferLimitPath, SO_SNDBUF, SendBufferBytes,
             u"the multicast socket", u"bursts of datagrams wait for room in a smaller buffer");
  noteBuffer(findings, "net.core.rmem_max", ReceiveBufferLimitPath, SO_RCVBUF, ListenerReceiveBuffer,
             u"each client's control connection",
             u"recast requests from many clients at once wait longer for room");
}

}  // namespace

void reviewServiceAccess(SessionCore& server, FindingList& findings) {
  auto* name = static_cast<char16_t*>(allocate(wideBytesFor(StartReasonCapacity)));
  const int32_t encodedCapacity = static_cast<int32_t>(StartReasonCapacity * 3);
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(encodedCapacity)));
  if (name == nullptr || encoded == nullptr) {
    findings.note(FindingSeverity::Blocking, nullptr, u"Out of memory while checking the image.");
  } else {
    // The set's lock: the names come from its records, which a scan may be renewing.
    const ImageFileSet::Access image(server.files);
    for (uint32_t index = 0; index < image->fileCount(); ++index) {
      image->nameOfFile(index, name, StartReasonCapacity);
      if (encodeUtf8(encoded, encodedCapacity, name, -1) > 0) {
        noteServiceAccess(findings, encoded);
      }
    }
  }
  release(encoded);
  release(name);
}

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
