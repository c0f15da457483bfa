#include "platform/datagram_destination.h"

#include <cerrno>
#include <cstring>

namespace brantis {

namespace {

// Room for one IPv4 and one IPv6 packet-information record.
constexpr size_t ControlRoom = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

}  // namespace

in6_addr mappedIpv4(in_addr address) {
  in6_addr result{};
  result.s6_addr[10] = 0xFF;
  result.s6_addr[11] = 0xFF;
  std::memcpy(&result.s6_addr[12], &address, sizeof address);
  return result;
}

int boundFamily(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : 0;
}

int reportDestinations(Socket socket, int family) {
  const int on = 1;
  // The IPv4 record also comes for IPv4 datagrams on a dual-stack IPv6 socket.
  if (setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return errno;
  }
  if (family == AF_INET6 && setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    return errno;
  }
  return 0;
}

int64_t receiveWithDestination(Socket socket, uint8_t* buffer, uint32_t capacity, sockaddr_storage* sender,
                               socklen_t* senderLength, DatagramDestination* destination) {
  alignas(cmsghdr) uint8_t control[ControlRoom];
  iovec part{buffer, capacity};
  msghdr message{};
  message.msg_name = sender;
  message.msg_namelen = *senderLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(socket, &message, MSG_TRUNC);
  if (received < 0) {
    return -1;
  }
  *senderLength = message.msg_namelen;
  *destination = DatagramDestination{};
  bool haveIpv4 = false;
  for (cmsghdr* record = CMSG_FIRSTHDR(&message); record != nullptr; record = CMSG_NXTHDR(&message, record)) {
    if (record->cmsg_level == IPPROTO_IP && record->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      // The local address is the header's destination exactly when that was this host's
      // own; for a broadcast or a group it is the address an answer would come from.
      destination->local = mappedIpv4(info.ipi_spec_dst);
      destination->unicast = info.ipi_spec_dst.s_addr == info.ipi_addr.s_addr;
      haveIpv4 = true;
    } else if (!haveIpv4 && record->cmsg_level == IPPROTO_IPV6 && record->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      // IPv6 has no broadcast; a group is the only destination that is not this host's.
      destination->local = info.ipi6_addr;
      destination->unicast = !IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
  }
  return received;
}

int sendFromAddress(Socket socket, int family, const uint8_t* data, uint32_t size, const sockaddr* peer,
                    socklen_t peerLength, const in6_addr& local) {
  alignas(cmsghdr) uint8_t control[ControlRoom] = {};
  iovec part{const_cast<uint8_t*>(data), size};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(peer);
  message.msg_namelen = peerLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!IN6_IS_ADDR_UNSPECIFIED(&local)) {
    message.msg_control = control;
    cmsghdr* record = reinterpret_cast<cmsghdr*>(control);
    if (family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = local;
      record->cmsg_level = IPPROTO_IPV6;
      record->cmsg_type = IPV6_PKTINFO;
      record->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(record), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
      if (!IN6_IS_ADDR_V4MAPPED(&local)) {
        return EAFNOSUPPORT;
      }
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, &local.s6_addr[12], sizeof info.ipi_spec_dst);
      record->cmsg_level = IPPROTO_IP;
      record->cmsg_type = IP_PKTINFO;
      record->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(record), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof info);
    }
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL) < 0 ? errno : 0;
}

}  // namespace brantis
