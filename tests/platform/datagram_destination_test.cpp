// A socket bound to every local address learns where each datagram was sent and answers from
// that address, on an IPv6 dual-stack socket and on an IPv4 one alike.
#include "platform/datagram_destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace brantis {
namespace {

// A wildcard socket of the family on a port the system chooses; -1 when it could not be made.
int openWildcard(int family, uint16_t* port) {
  const int socket = ::socket(family, SOCK_DGRAM, 0);
  sockaddr_storage address{};
  // The length is that of the family's own structure, not of the larger sockaddr_storage that
  // holds it.
  socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Everything but the family stays zero: a zero address is the wildcard in both families, and
  // port zero asks the system to pick a free one.
  address.ss_family = static_cast<sa_family_t>(family);
  const int off = 0;
  // The steps run in order and stop at the first failure. IPV6_V6ONLY has to be cleared before the
  // bind, and the chosen port can be read only after it.
  if (socket < 0 ||
      (family == AF_INET6 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A negative descriptor means socket() itself failed, so there is nothing to close.
    if (socket >= 0) {
      close(socket);
    }
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return socket;
}

TEST(DatagramDestination, AnswersFromTheAddressTheDatagramWasSentTo) {
  struct DestinationCase {
    int family;
    const char* sentTo;
  };
  const DestinationCase cases[] = {
      {AF_INET6, "127.0.0.1"},
      {AF_INET6, "127.0.0.3"},
      {AF_INET, "127.0.0.1"},
      {AF_INET, "127.0.0.3"},
  };
  for (const DestinationCase& test : cases) {
    SCOPED_TRACE(std::string(test.family == AF_INET6 ? "dual-stack, " : "IPv4, ") + test.sentTo);
    uint16_t port = 0;
    const int server = openWildcard(test.family, &port);
    ASSERT_GE(server, 0);
    ASSERT_EQ(boundFamily(server), test.family);
    // Asked for before the client sends, so the receive below has a destination to read.
    ASSERT_EQ(reportDestinations(server, test.family), 0);
    // The client is IPv4 in all the cases, so the AF_INET6 rows exercise the dual-stack path.
    const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ASSERT_EQ(inet_pton(AF_INET, test.sentTo, &target.sin_addr), 1);
    const uint8_t question[] = {1, 2, 3};
    ASSERT_EQ(
        sendto(client, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 3);

    uint8_t buffer[16];
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    DatagramDestination destination;
    ASSERT_EQ(receiveWithDestination(server, buffer, sizeof buffer, &sender, &senderLength, &destination), 3);
    EXPECT_TRUE(destination.unicast);
    in_addr expected{};
    inet_pton(AF_INET, test.sentTo, &expected);
    const in6_addr mapped = mappedIpv4(expected);
    EXPECT_EQ(std::memcmp(&destination.local, &mapped, sizeof mapped), 0);

    const uint8_t reply[] = {9};
    // Success is 0 here, not a byte count as with sendto. The sender's address goes back exactly
    // as it was received, in the server socket's own family.
    EXPECT_EQ(sendFromAddress(server, test.family, reply, sizeof reply, reinterpret_cast<sockaddr*>(&sender),
                              senderLength, destination.local),
              0);
    // Waiting at most two seconds makes a lost reply fail the test instead of blocking it in
    // recvfrom.
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(recvfrom(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 1);
    // The client was never connected, so the kernel lets replies from any source through and this
    // comparison is what proves the address.
    EXPECT_EQ(from.sin_addr.s_addr, target.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, target.sin_port);
    close(client);
    close(server);
  }
}

}  // namespace
}  // namespace brantis
