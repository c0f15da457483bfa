/*
 * Sorts one datagram by its parsed kind, and compares sender addresses. Classification works on
 * its arguments alone: truncation is judged first, then the parse, then the position of data
 * against the image size. The result begins as malformed and changes once a check has settled what
 * the datagram is.
 */
#include "client/received_datagram.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/ipv4_address.h"
#include "protocol/datagrams.h"

namespace brantis {

ReceivedDatagram classifyDatagram(const uint8_t* bytes, uint32_t length, bool truncated, uint64_t imageSize) {
  ReceivedDatagram result{DatagramVerdict::Malformed, 0, 0, 0};
  if (truncated) {
    result.verdict = DatagramVerdict::Truncated;
    return result;
  }
  ParsedDatagram parsed;
  if (!parseDatagram(bytes, length, &parsed)) {
    return result;
  }
  result.position = parsed.position;
  switch (parsed.kind) {
    case DatagramAnnouncement:
      result.verdict = DatagramVerdict::Announcement;
      result.length = parsed.dataLength;
      result.readyClients = parsed.readyClients;
      return result;
    case DatagramPassEnd:
      result.verdict = DatagramVerdict::PassEnd;
      return result;
    case DatagramData:
      // Must come before the subtraction below, which would wrap for a position past the end.
      if (parsed.position >= imageSize) {
        result.verdict = DatagramVerdict::OutsideImage;
        return result;
      }
      result.verdict = DatagramVerdict::Data;
      // Example: with an image of 1000 bytes, 200 bytes at position 900 are cut to 100.
      result.length =
          parsed.dataLength < imageSize - parsed.position ? parsed.dataLength : imageSize - parsed.position;
      return result;
    case DatagramInvalid:
      break;
  }
  return result;
}

bool sentByServer(const sockaddr_storage& source, const sockaddr_storage& server) {
  // Copies, because toIpv4 works on its argument, which is then read as an IPv4 address.
  sockaddr_storage left = source;
  sockaddr_storage right = server;
  const bool leftIpv4 = toIpv4(left);
  const bool rightIpv4 = toIpv4(right);
  if (leftIpv4 != rightIpv4) {
    return false;
  }
  if (leftIpv4) {
    sockaddr_in a;
    sockaddr_in b;
    std::memcpy(&a, &left, sizeof(a));
    std::memcpy(&b, &right, sizeof(b));
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (left.ss_family != AF_INET6 || right.ss_family != AF_INET6) {
    return false;
  }
  sockaddr_in6 a;
  sockaddr_in6 b;
  std::memcpy(&a, &left, sizeof(a));
  std::memcpy(&b, &right, sizeof(b));
  // Only the address bytes count; scope and port are ignored.
  return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
}

}  // namespace brantis
