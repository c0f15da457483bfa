// The judgements the server's and the receiver's start checks share: the MTU arithmetic, the
// buffer limits, the route and the carrying interface, and the finding list they fill.
#include "support/network_findings.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brantis {
namespace {

// Copies each 16-bit unit into one char, so the result is faithful for ASCII text only, which is
// what these tests compare. The text must end in a zero unit, since its length is counted up to
// there.
std::string narrow(const char16_t* text) {
  return std::string(text, text + std::char_traits<char16_t>::length(text));
}

// A `largest` of 0 stands for two cases: an MTU that was not read, and one too small to hold even
// the headers. The expected severity tells them apart.
struct FitCase {
  uint32_t packetSize;
  uint32_t mtu;
  int family;
  FindingSeverity severity;
  uint32_t largest;
};

// The headers take 28 bytes over IPv4 (20 IP, 8 UDP) and 48 over IPv6 (40 and 8). So an MTU of
// 1500 leaves 1472 or 1452 bytes, and a 1472-byte packet fits the first but not the second. An MTU
// of 20 is less than the headers: the largest payload must come out as 0, not wrap around to a
// huge unsigned number.
TEST(NetworkFindings, APacketAboveTheMtuLessItsHeadersIsFragmented) {
  const FitCase cases[] = {
      {1472, 1500, AF_INET, FindingSeverity::Ok, 1472},
      {1473, 1500, AF_INET, FindingSeverity::Warning, 1472},
      {1472, 1400, AF_INET, FindingSeverity::Warning, 1372},
      {1452, 1500, AF_INET6, FindingSeverity::Ok, 1452},
      {1472, 1500, AF_INET6, FindingSeverity::Warning, 1452},
      {65507, 65536, AF_INET, FindingSeverity::Ok, 65508},
      {9, 20, AF_INET, FindingSeverity::Warning, 0},
      {1472, 0, AF_INET, FindingSeverity::Ok, 0},  // an MTU nobody could read is not judged
  };
  for (const FitCase& test : cases) {
    SCOPED_TRACE(testing::Message() << test.packetSize << " over " << test.mtu);
    EXPECT_EQ(judgeDatagramFit(test.packetSize, test.mtu, test.family), test.severity);
    EXPECT_EQ(largestUnfragmentedPayload(test.mtu, test.family), test.largest);
  }
}

TEST(NetworkFindings, AFragmentedPacketSizeNamesTheLargestThatFits) {
  auto findings = std::make_unique<FindingList>();
  RouteFacts route;
  std::strcpy(route.carrier.name, "eth0");
  route.carrier.mtu = 1500;
  route.routeMtu = 1400;  // the route's own MTU wins over the interface's
  // 1400 less 28 bytes of headers leaves 1372. Judged by the interface's 1500, a packet of 1472
  // would just fit and give no warning, so this size shows which of the two MTUs was used.
  noteDatagramFit(*findings, 1472, AF_INET, route);
  ASSERT_EQ(findings->count(), 1u);
  EXPECT_EQ((*findings)[0].severity, FindingSeverity::Warning);
  EXPECT_NE(narrow((*findings)[0].text).find("MTU 1400 of interface eth0"), std::string::npos);
  EXPECT_EQ(narrow((*findings)[0].fix), "set the packet size to 1372 or less");
}

// `readError` is an errno value, 0 when the limit was read. An empty `fix` means that the finding
// must offer no command.
struct LimitCase {
  uint64_t limit;
  uint64_t asked;
  int readError;
  FindingSeverity severity;
  const char* fix;
};

TEST(NetworkFindings, ABufferLimitBelowWhatASocketAsksForNamesTheSysctl) {
  // A limit equal to the request is enough, and one byte less is not. The command names the size
  // asked for, not the present limit, so running it gives just what the socket needs.
  const LimitCase cases[] = {
      {212992, 65536, 0, FindingSeverity::Ok, ""},
      {65536, 65536, 0, FindingSeverity::Ok, ""},
      {65535, 65536, 0, FindingSeverity::Warning, "raise it: sysctl -w net.core.wmem_max=65536"},
      {212992, 33554432, 0, FindingSeverity::Warning, "raise it: sysctl -w net.core.wmem_max=33554432"},
      {0, 65536, 2, FindingSeverity::Warning, ""},  // unreadable: said, not judged
  };
  for (const LimitCase& test : cases) {
    SCOPED_TRACE(testing::Message() << test.limit << " for " << test.asked);
    auto findings = std::make_unique<FindingList>();
    noteBufferLimit(*findings, "net.core.wmem_max", test.readError, test.limit, test.asked, u"the socket",
                    u"bursts wait");
    ASSERT_EQ(findings->count(), 1u);
    EXPECT_EQ((*findings)[0].severity, test.severity);
    EXPECT_EQ(narrow((*findings)[0].fix), test.fix);
    // judgeBufferLimit takes no read error and would take the 0 of the unreadable row for a real
    // limit, so that row is checked through the finding alone.
    if (test.readError == 0) {
      EXPECT_EQ(judgeBufferLimit(test.limit, test.asked), test.severity);
    }
  }
}

// The size asked for is the same 65536 in every row, passed in the call below. `text` is the whole
// expected sentence, not a part of it.
struct GrantedCase {
  int measureError;
  uint64_t granted;
  FindingSeverity severity;
  const char* text;
  const char* fix;
};

// Where the setting cannot be read, what a socket is given stands for it.
TEST(NetworkFindings, ABufferLimitNotReadableIsJudgedByWhatASocketIsGiven) {
  // The granted size is reported as if it were the setting: 65535 granted reads "is 65535 bytes".
  // When the measurement fails too, nothing is left to judge by, so the finding carries the
  // error's text and no fix.
  const GrantedCase cases[] = {
      {0, 65536, FindingSeverity::Ok,
       "net.core.wmem_max is not readable here, and a socket is given the 65536 bytes the socket asks for.",
       ""},
      {0, 65535, FindingSeverity::Warning,
       "net.core.wmem_max is 65535 bytes, less than the 65536 bytes the socket asks for: bursts wait.",
       "raise it: sysctl -w net.core.wmem_max=65536"},
      {EPERM, 0, FindingSeverity::Warning,
       "The limit net.core.wmem_max cannot be read (Operation not permitted): it is not checked.", ""},
  };
  for (const GrantedCase& test : cases) {
    SCOPED_TRACE(test.text);
    auto findings = std::make_unique<FindingList>();
    noteGrantedBuffer(*findings, "net.core.wmem_max", test.measureError, test.granted, 65536, u"the socket",
                      u"bursts wait");
    ASSERT_EQ(findings->count(), 1u);
    EXPECT_EQ((*findings)[0].severity, test.severity);
    EXPECT_EQ(narrow((*findings)[0].text), test.text);
    EXPECT_EQ(narrow((*findings)[0].fix), test.fix);
  }
}

struct EphemeralCase {
  uint32_t port;
  bool reserved;
  bool warned;
};

// Both ends of the range belong to it: 32768 and 60999 are warned of, 32767 and 61000 are not.
// Reserving 40000 silences its warning, and reserving a port outside the range changes nothing.
TEST(NetworkFindings, AFixedPortInTheEphemeralRangeIsWarnedOfUnlessReserved) {
  const EphemeralCase cases[] = {
      {32767, false, false}, {32768, false, true}, {40000, false, true}, {60999, false, true},
      {61000, false, false}, {40000, true, false}, {31528, true, false},
  };
  for (const EphemeralCase& test : cases) {
    SCOPED_TRACE(testing::Message() << test.port << (test.reserved ? " reserved" : ""));
    auto findings = std::make_unique<FindingList>();
    // The range and the reservation are passed in, so the outcome does not depend on the settings
    // of the host that runs the test.
    noteEphemeralPort(*findings, u"TCP port", test.port, 32768, 60999, test.reserved);
    // A port without a conflict leaves the list empty; unlike the buffer limits, it gets no Ok
    // finding.
    ASSERT_EQ(findings->count(), test.warned ? 1u : 0u);
    if (test.warned) {
      const std::string port = std::to_string(test.port);
      EXPECT_EQ((*findings)[0].severity, FindingSeverity::Warning);
      EXPECT_EQ(
          narrow((*findings)[0].text),
          "net.ipv4.ip_local_port_range (32768-60999), where this host's outgoing connections take their "
          "ports, holds the TCP port " +
              port + ": one of those connections may hold the port when the server starts.");
      EXPECT_EQ(narrow((*findings)[0].fix), "set the TCP port outside 32768-60999, or reserve it: add " +
                                                port + " to net.ipv4.ip_local_reserved_ports");
    }
  }
}

// `severities` lists the expected findings in the order they are noted, and `firstFix` belongs to
// the first of them.
struct CarrierCase {
  const char* what;
  uint32_t flags;
  std::vector<FindingSeverity> severities;
  const char* firstFix;
};

TEST(NetworkFindings, TheCarryingInterfaceNeedsALinkAndShouldHaveTheMulticastFlag) {
  const CarrierCase cases[] = {
      {"healthy", IFF_UP | IFF_RUNNING | IFF_MULTICAST, {FindingSeverity::Ok}, ""},
      {"no multicast flag",
       IFF_UP | IFF_RUNNING,
       {FindingSeverity::Warning},
       "turn it on: ip link set dev eth1 multicast on"},
      {"no carrier",
       IFF_UP | IFF_MULTICAST,
       {FindingSeverity::Warning},
       "connect its link, or bring it up: ip link set dev eth1 up"},
      {"neither",
       IFF_UP,
       {FindingSeverity::Warning, FindingSeverity::Warning},
       "connect its link, or bring it up: ip link set dev eth1 up"},
  };
  for (const CarrierCase& test : cases) {
    SCOPED_TRACE(test.what);
    auto findings = std::make_unique<FindingList>();
    InterfaceFacts carrier;
    std::strcpy(carrier.name, "eth1");
    carrier.flags = test.flags;
    noteCarrier(*findings, u"239.1.2.3", carrier);
    // Must stop the case on a mismatch: the loop below indexes `severities` by the findings'
    // count.
    ASSERT_EQ(findings->count(), test.severities.size());
    for (uint32_t i = 0; i < findings->count(); ++i) {
      EXPECT_EQ((*findings)[i].severity, test.severities[i]);
    }
    // In the "neither" row this also fixes the order: the missing link is named before the missing
    // multicast flag.
    EXPECT_EQ(narrow((*findings)[0].fix), test.firstFix);
  }
}

TEST(NetworkFindings, AMissingRouteBlocksOnlyWhereTheSystemsRoutesDecide) {
  for (const bool required : {true, false}) {
    for (const int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(testing::Message() << "required " << required << " family " << family);
      auto findings = std::make_unique<FindingList>();
      // The group's text stays an IPv4 address for both families, so the route in the fix must be
      // chosen by `family` and not by the address.
      noteGroupRoute(*findings, u"239.1.2.3", family, ENETUNREACH, RouteFacts{}, required, u"it fails");
      ASSERT_EQ(findings->count(), 1u);
      EXPECT_EQ((*findings)[0].severity, required ? FindingSeverity::Blocking : FindingSeverity::Warning);
      const std::string fix = narrow((*findings)[0].fix);
      // rfind with position 0 matches only at the start, so this checks the beginning of the
      // command and leaves open which device follows "dev ".
      EXPECT_EQ(fix.rfind(family == AF_INET ? "add a route: ip route add 224.0.0.0/4 dev "
                                            : "add a route: ip -6 route add ff00::/8 dev ",
                          0),
                0u)
          << fix;
      EXPECT_NE(narrow((*findings)[0].text).find("239.1.2.3 (Network is unreachable): it fails."),
                std::string::npos);
    }
  }
}

// A shared resolver port is fine only beside registered rooms; when the rooms cannot be listed
// (a /proc without the network's files) the start is not refused for it.
TEST(NetworkFindings, ASharedResolverPortIsJudgedByTheRoomsRegisteredOnIt) {
  // `rooms` counts only when `roomsKnown` is true. The two rows with 0 rooms differ in that flag
  // alone: a known absence of rooms blocks the start, an unknown one only warns.
  struct SharedCase {
    bool roomsKnown;
    uint32_t rooms;
    FindingSeverity severity;
    const char* textPart;
  };
  const SharedCase cases[] = {
      {true, 1, FindingSeverity::Ok, "shared with another brantis-server of this host (1 room registered)"},
      {true, 3, FindingSeverity::Ok, "(3 rooms registered)"},
      {true, 0, FindingSeverity::Blocking, "held by another program that shares it"},
      {false, 0, FindingSeverity::Warning, "the rooms of this host could not be listed"},
  };
  for (const SharedCase& test : cases) {
    SCOPED_TRACE(test.textPart);
    auto findings = std::make_unique<FindingList>();
    noteSharedResolverPort(*findings, 31527, test.roomsKnown, test.rooms);
    ASSERT_EQ(findings->count(), 1u);
    EXPECT_EQ((*findings)[0].severity, test.severity);
    const std::string text = narrow((*findings)[0].text);
    EXPECT_EQ(text.rfind("The resolver port 31527 ", 0), 0u) << text;
    EXPECT_NE(text.find(test.textPart), std::string::npos) << text;
  }
}

// Of Capacity + 3 warnings the list keeps the first Capacity - 1 and drops the last four. The
// first refusal then takes the place left over, and the second finds the list full and is dropped
// without replacing anything.
TEST(FindingList, AFullListKeepsItsLastPlaceForARefusal) {
  auto findings = std::make_unique<FindingList>();
  for (uint32_t i = 0; i < FindingList::Capacity + 3; ++i) {
    findings->note(FindingSeverity::Warning, nullptr, u"warning %u", i);
  }
  EXPECT_EQ(findings->count(), FindingList::Capacity - 1);
  findings->note(FindingSeverity::Blocking, u"mend it", u"refused");
  findings->note(FindingSeverity::Blocking, nullptr, u"refused again");
  ASSERT_EQ(findings->count(), FindingList::Capacity);
  EXPECT_EQ(findings->countOf(FindingSeverity::Blocking), 1u);
  char16_t line[64];
  // The fix follows the text after " Fix: ". A finding noted with a null fix, such as the first
  // warning below, renders as its text alone.
  renderFinding((*findings)[FindingList::Capacity - 1], line, 64);
  EXPECT_EQ(narrow(line), "refused Fix: mend it");
  renderFinding((*findings)[0], line, 64);
  EXPECT_EQ(narrow(line), "warning 0");
}

}  // namespace
}  // namespace brantis
