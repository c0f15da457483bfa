/*
 * Asks the kernel for facts through short-lived descriptors and /proc files, and keeps no state
 * between calls. A route look-up sends one netlink request, waits for the answer, takes the kind,
 * MTU and interface index from it, and turns the index into a name for readInterface, where both
 * interface searches end too. The setting readers share one bounded file read and then parse its
 * text. Functions returning int give 0 or an error number; the bool ones tell only whether they
 * succeeded. Port checks either bind a socket briefly or count lines in the kernel's UDP lists.
 */
#include "platform/network_facts.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "platform/wildcard_socket.h"

namespace brantis {

namespace {

// The kernel answers a route query at once; the bound only keeps a broken netlink from
// holding a start.
constexpr int RouteAnswerWaitMs = 1000;
constexpr size_t RouteAnswerBytes = 8192;

// Sent as one contiguous message, so the field order is the wire order. The largest attribute
// added here takes 20 of the 64 bytes: a 4-byte attribute header and an IPv6 address.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

// Appends at the aligned end of the message. nlmsg_len doubles as the write position, so it must
// already cover header and route before the first call: an IPv4 request starts at 28 bytes and
// grows by 4 + 4 to 36. The caller keeps the total within the struct.
void addAttribute(RouteRequest& request, uint16_t type, const void* data, size_t length) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), data, length);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

RouteKind kindOf(unsigned char type) {
  switch (type) {
    case RTN_UNICAST:
      return RouteKind::Unicast;
    case RTN_LOCAL:
      return RouteKind::Local;
    case RTN_BROADCAST:
      return RouteKind::Broadcast;
    case RTN_MULTICAST:
      return RouteKind::Multicast;
    default:
      return RouteKind::Other;
  }
}

// The MTU a route's metrics set, 0 when they set none.
uint32_t metricsMtu(const rtattr* metrics) {
  // The payload of RTA_METRICS is itself a run of attributes, typed by RTAX_ numbers. RTA_NEXT
  // lowers `left` as it advances, and RTA_OK ends the walk when no whole attribute remains.
  int left = static_cast<int>(RTA_PAYLOAD(metrics));
  for (auto* metric = static_cast<const rtattr*>(RTA_DATA(metrics)); RTA_OK(metric, left);
       metric = RTA_NEXT(metric, left)) {
    if (metric->rta_type == RTAX_MTU && RTA_PAYLOAD(metric) >= sizeof(uint32_t)) {
      uint32_t mtu = 0;
      std::memcpy(&mtu, RTA_DATA(metric), sizeof(mtu));
      return mtu;
    }
  }
  return 0;
}

// Reads the flags and the MTU of the named interface.
bool readInterface(const char* name, InterfaceFacts* out) {
  // The socket is only a handle for the two interface queries; nothing is sent on it.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name, IF_NAMESIZE - 1);
  const bool flagsRead = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  // ifr_flags and ifr_mtu share a union, so the flags must be copied out before the MTU query
  // overwrites them. The cast through uint16_t stops sign extension of the short: 0x8000 stays
  // 0x8000 instead of becoming 0xFFFF8000.
  const uint32_t flags = static_cast<uint16_t>(request.ifr_flags);
  const bool mtuRead = ioctl(probe, SIOCGIFMTU, &request) == 0;
  ::close(probe);
  if (!flagsRead || !mtuRead) {
    return false;
  }
  // Writes at most 15 characters, so a name of full length relies on the last byte of out->name
  // still being zero, as its initialiser leaves it. `out` is untouched when either query failed.
  std::strncpy(out->name, name, IF_NAMESIZE - 1);
  out->flags = flags;
  out->mtu = static_cast<uint32_t>(request.ifr_mtu);
  return true;
}

// Parses the answer to a route query; 0, or the error the kernel answered with.
int readRouteAnswer(const char* answer, ssize_t length, RouteFacts* out) {
  int left = static_cast<int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // The kernel sends the error negated, so -ENETUNREACH comes back as ENETUNREACH. A zero here
      // is a bare acknowledgement with no route in it, which cannot count as success.
      return error->error != 0 ? -error->error : EPROTO;
    }
    if (header->nlmsg_type != RTM_NEWROUTE) {
      continue;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    out->kind = kindOf(route->rtm_type);
    // Interface indexes start at 1, so 0 marks a route that named no outgoing interface.
    uint32_t index = 0;
    int attributesLeft = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLeft);
         attribute = RTA_NEXT(attribute, attributesLeft)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(index)) {
        std::memcpy(&index, RTA_DATA(attribute), sizeof(index));
      } else if (attribute->rta_type == RTA_METRICS) {
        out->routeMtu = metricsMtu(attribute);
      }
    }
    char name[IF_NAMESIZE] = {};
    // The order matters: the index is checked first, then its name is fetched, then the name is
    // used. On ENODEV the kind and the route's MTU may already be filled in.
    if (index == 0 || if_indextoname(index, name) == nullptr || !readInterface(name, &out->carrier)) {
      return ENODEV;
    }
    return 0;
  }
  return EPROTO;
}

}  // namespace

int lookUpRoute(const sockaddr_storage& destination, RouteFacts* out) {
  *out = RouteFacts{};
  RouteRequest request{};
  // Set before addAttribute, which appends at this length.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = static_cast<unsigned char>(destination.ss_family);
  if (destination.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(destination);
    // The full prefix length, 32 bits here and 128 for IPv6, asks for the route of this single
    // address.
    request.route.rtm_dst_len = 32;
    addAttribute(request, RTA_DST, &ipv4.sin_addr, sizeof(ipv4.sin_addr));
  } else if (destination.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(destination);
    request.route.rtm_dst_len = 128;
    addAttribute(request, RTA_DST, &ipv6.sin6_addr, sizeof(ipv6.sin6_addr));
  } else {
    return EAFNOSUPPORT;
  }
  const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (link < 0) {
    return errno;
  }
  // From here every branch records its outcome in `result` and falls through to the common
  // clean-up. errno is copied at once because release and close may change it.
  int result = 0;
  char* answer = static_cast<char*>(allocate(RouteAnswerBytes));
  pollfd wait{link, POLLIN, 0};
  if (answer == nullptr) {
    result = ENOMEM;
  } else if (send(link, &request, request.header.nlmsg_len, 0) < 0) {
    // One ready descriptor is the only result that goes on to recv; a time-out and a failed poll
    // both end as ETIMEDOUT.
    result = errno;
  } else if (poll(&wait, 1, RouteAnswerWaitMs) != 1) {
    result = ETIMEDOUT;
  } else {
    const ssize_t received = recv(link, answer, RouteAnswerBytes, 0);
    result = received < 0 ? errno : readRouteAnswer(answer, received, out);
  }
  release(answer);
  ::close(link);
  return result;
}

bool findInterfaceOfAddress(in_addr address, InterfaceFacts* out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    return false;
  }
  bool found = false;
  for (const ifaddrs* entry = all; entry != nullptr && !found; entry = entry->ifa_next) {
    // An entry may carry no address at all, hence the null check. Both sides of the comparison are
    // in network byte order, so no conversion is needed.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr) {
      found = readInterface(entry->ifa_name, out);
    }
  }
  // Entry names point into the list, so it is freed only after readInterface has used them.
  freeifaddrs(all);
  return found;
}

bool findMulticastInterface(InterfaceFacts* out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    return false;
  }
  bool found = false;
  // The first pass takes only non-loopback interfaces, the second only loopback. readInterface
  // comes last in the condition, so it runs just for matching entries, and a failed read lets the
  // search go on.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    const bool loopbackWanted = pass == 1;
    for (const ifaddrs* entry = all; entry != nullptr && !found; entry = entry->ifa_next) {
      const uint32_t flags = entry->ifa_flags;
      found = (flags & IFF_UP) != 0 && (flags & IFF_MULTICAST) != 0 &&
              ((flags & IFF_LOOPBACK) != 0) == loopbackWanted && readInterface(entry->ifa_name, out);
    }
  }
  freeifaddrs(all);
  return found;
}

namespace {

// The text of a small kernel setting file, terminated; 0 or errno.
int readSettingText(const char* path, char* text, size_t capacity) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return errno;
  }
  // One byte is kept for the terminator; text beyond the capacity is cut off.
  const ssize_t length = ::read(file, text, capacity - 1);
  const int error = errno;
  ::close(file);
  if (length < 0) {
    return error;
  }
  text[length] = 0;
  return 0;
}

}  // namespace

int readKernelNumber(const char* path, uint64_t* value) {
  char text[32];
  const int error = readSettingText(path, text, sizeof text);
  if (error != 0) {
    return error;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  // The number must be followed by the end or a newline: "212992\n" gives 212992, "4096 x" gives
  // EINVAL.
  if (end == text || errno != 0 || (*end != 0 && *end != '\n')) {
    return EINVAL;
  }
  *value = number;
  return 0;
}

// Asks on a throwaway socket and reads back what was given. With a limit of 212992, a request for
// 1000000 is reported as 425984 and halved to 212992. The request is capped at INT32_MAX / 2 so
// that its double still fits an int.
int measureSocketBuffer(int option, uint64_t asked, uint64_t* granted) {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int socket = probe >= 0 ? probe : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return errno;
  }
  // The system doubles what it grants for its own bookkeeping and reports the doubled size.
  const int ask = asked > INT32_MAX / 2 ? INT32_MAX / 2 : static_cast<int>(asked);
  int given = 0;
  socklen_t length = sizeof given;
  int error = 0;
  if (setsockopt(socket, SOL_SOCKET, option, &ask, sizeof ask) != 0 ||
      getsockopt(socket, SOL_SOCKET, option, &given, &length) != 0) {
    error = errno;
  }
  ::close(socket);
  if (error == 0) {
    *granted = static_cast<uint64_t>(given / 2);
  }
  return error;
}

namespace {

// A port number of the text at `at`, which moves past it; false when none is there.
bool takePort(const char*& at, uint32_t* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(at, &end, 10);
  if (end == at || errno != 0 || number > UINT16_MAX) {
    return false;
  }
  at = end;
  *port = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

int readLocalPortRange(const char* path, uint32_t* low, uint32_t* high) {
  char text[64];
  const int error = readSettingText(path, text, sizeof text);
  if (error != 0) {
    return error;
  }
  const char* at = text;
  uint32_t first = 0;
  uint32_t last = 0;
  if (!takePort(at, &first) || !takePort(at, &last) || first > last) {
    return EINVAL;
  }
  *low = first;
  *high = last;
  return 0;
}

int readPortReserved(const char* path, uint32_t port, bool* reserved) {
  // The list of every port reserved one by one would be about 330 KiB; a list that long is
  // read as far as this and judged on that.
  constexpr size_t ListBytes = 4096;
  auto* text = static_cast<char*>(allocate(ListBytes));
  if (text == nullptr) {
    return ENOMEM;
  }
  int error = readSettingText(path, text, ListBytes);
  bool found = false;
  // Each pass consumes at least one digit or ends with an error, so the loop terminates. For port
  // 48275 and "8080,48270-48279", the first pass tests 8080 to 8080 and steps over the comma, the
  // second tests 48270 to 48279 and finds it. An empty list leaves `found` false.
  for (const char* at = text; error == 0 && *at != 0 && *at != '\n' && !found;) {
    uint32_t first = 0;
    uint32_t last = 0;
    if (!takePort(at, &first)) {
      error = EINVAL;
      break;
    }
    last = first;
    // The hyphen must be stepped over first, or strtoul would read it as a minus sign and the
    // wrapped number would be refused.
    if (*at == '-' && !takePort(++at, &last)) {
      error = EINVAL;
      break;
    }
    found = first <= port && port <= last;
    if (*at == ',') {
      ++at;
    }
  }
  release(text);
  if (error == 0) {
    *reserved = found;
  }
  return error;
}

namespace {

// Runs as the set-up step because address sharing has to be on before the bind to affect it.
int shareAddress(Socket socket, void*) {
  const int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ? errno : 0;
}

int probePort(int type, uint32_t port, WildcardSetUp setUp) {
  const WildcardOutcome outcome = openWildcardSocket(type, SOCK_CLOEXEC, 0, port, setUp, nullptr);
  // The outcome can carry a socket even when a later step failed, so closing depends on the
  // socket, not on the step.
  if (outcome.socket != InvalidSocket) {
    closeSocket(outcome.socket);
  }
  // A failed step with error 0 becomes EINVAL, so that 0 keeps meaning the port could be bound.
  return outcome.step == WildcardStep::Opened ? 0 : (outcome.error != 0 ? outcome.error : EINVAL);
}

// The UDP sockets of this process's network namespace, one line each after a heading: the
// local address as hexadecimal digits, a colon and the port in four hexadecimal digits. Read
// through the process's own folder, which a service whose /proc shows only processes has.
constexpr const char* UdpSocketListPaths[] = {"/proc/self/net/udp", "/proc/self/net/udp6"};

// Adds the sockets of one list bound to `port`; false when the list could not be read.
bool countInList(const char* path, uint32_t port, uint32_t* count) {
  std::FILE* list = std::fopen(path, "re");
  if (list == nullptr) {
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    char local[64];
    unsigned localPort = 0;
    // The heading has no leading number and so yields no match. The skipped line number is not
    // counted, which leaves two results: " 12: 00000000:0035" gives the address digits and port
    // 0x35, which is 53.
    if (std::sscanf(line, " %*[0-9]: %63[0-9A-Fa-f]:%4x", local, &localPort) == 2 && localPort == port) {
      ++*count;
    }
  }
  std::fclose(list);
  return true;
}

}  // namespace

int probeWildcardPort(int type, uint32_t port) { return probePort(type, port, shareAddress); }

// Sums both lists into a local, so the caller's count stays as it was on failure. Only the first
// list, IPv4, is required.
bool countUdpSockets(uint32_t port, uint32_t* count) {
  uint32_t found = 0;
  for (const char* path : UdpSocketListPaths) {
    // A system without IPv6 has no list of its sockets.
    if (!countInList(path, port, &found) && path == UdpSocketListPaths[0]) {
      return false;
    }
  }
  *count = found;
  return true;
}

}  // namespace brantis
