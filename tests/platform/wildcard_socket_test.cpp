#include "platform/wildcard_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "../socket_address_support.h"

namespace brantis {
namespace {

struct Kind {
  const char* name;
  int type;
  int protocol;
  int creationFlags;
};

// The listener's and the resolver's sockets.
const Kind Kinds[] = {
    {"Stream", SOCK_STREAM, IPPROTO_TCP, SOCK_CLOEXEC},
    {"Datagram", SOCK_DGRAM, IPPROTO_UDP, 0},
};

uint16_t boundPort(Socket socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 0;
  }
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

// What the set-up saw of the socket it was given, and what it answers.
struct SetUpProbe {
  int answer = 0;
  uint32_t calls = 0;
  Socket seen = InvalidSocket;
  uint16_t portWhenSeen = 1;
};

int probeSetUp(Socket socket, void* context) {
  auto* probe = static_cast<SetUpProbe*>(context);
  ++probe->calls;
  probe->seen = socket;
  probe->portWhenSeen = boundPort(socket);
  return probe->answer;
}

class WildcardSocketTest : public ::testing::TestWithParam<Kind> {
 protected:
  ~WildcardSocketTest() override {
    for (Socket socket : opened_) {
      if (socket != InvalidSocket) {
        close(socket);
      }
    }
  }

  WildcardOutcome open(uint32_t port, WildcardSetUp setUp, void* context) {
    const Kind& kind = GetParam();
    const WildcardOutcome outcome =
        openWildcardSocket(kind.type, kind.creationFlags, kind.protocol, port, setUp, context);
    opened_.push_back(outcome.socket);
    return outcome;
  }

 private:
  std::vector<Socket> opened_;
};

// The set-up runs once on the new socket before it is bound, and the socket ends up bound on
// the wildcard address with the creation flags applied.
TEST_P(WildcardSocketTest, SetsUpBeforeBindingAndKeepsTheCreationFlags) {
  SetUpProbe probe;
  const WildcardOutcome outcome = open(0, probeSetUp, &probe);
  ASSERT_EQ(outcome.step, WildcardStep::Opened) << outcome.error;
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(probe.calls, 1u);
  EXPECT_EQ(probe.seen, outcome.socket);
  EXPECT_EQ(probe.portWhenSeen, 0) << "the set-up must come before the bind";
  EXPECT_NE(boundPort(outcome.socket), 0);
  const bool closeOnExec = (fcntl(outcome.socket, F_GETFD) & FD_CLOEXEC) != 0;
  EXPECT_EQ(closeOnExec, GetParam().creationFlags == SOCK_CLOEXEC);
}

// An IPv6 socket is dual-stack: a peer on IPv4 loopback reaches it.
TEST_P(WildcardSocketTest, AnIpv4PeerReachesTheSocket) {
  const WildcardOutcome outcome = open(0, nullptr, nullptr);
  ASSERT_EQ(outcome.step, WildcardStep::Opened) << outcome.error;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof(own);
  ASSERT_EQ(getsockname(outcome.socket, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
  if (own.ss_family == AF_INET6) {
    int only = 1;
    socklen_t length = sizeof(only);
    ASSERT_EQ(getsockopt(outcome.socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
    EXPECT_EQ(only, 0);
  }

  const Kind& kind = GetParam();
  const sockaddr_storage target = test_support::ipv4Address("127.0.0.1", boundPort(outcome.socket));
  const Socket peer = socket(AF_INET, kind.type | SOCK_CLOEXEC, kind.protocol);
  ASSERT_NE(peer, InvalidSocket);
  const uint8_t byte = 7;
  if (kind.type == SOCK_STREAM) {
    ASSERT_EQ(listen(outcome.socket, 1), 0);
    EXPECT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)), 0) << errno;
  } else {
    EXPECT_EQ(sendto(peer, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)), 1);
    uint8_t received = 0;
    EXPECT_EQ(recv(outcome.socket, &received, 1, 0), 1);
    EXPECT_EQ(received, byte);
  }
  close(peer);
}

// A failing set-up ends the opening before the bind; the socket is handed back to be closed.
TEST_P(WildcardSocketTest, AFailingSetUpStopsBeforeTheBind) {
  SetUpProbe probe;
  probe.answer = EACCES;
  const WildcardOutcome outcome = open(0, probeSetUp, &probe);
  EXPECT_EQ(outcome.step, WildcardStep::SetUp);
  EXPECT_EQ(outcome.error, EACCES);
  ASSERT_NE(outcome.socket, InvalidSocket);
  EXPECT_EQ(boundPort(outcome.socket), 0);
}

// A port another socket holds fails at the bind with the socket's error, and the socket
// created for it is handed back.
TEST_P(WildcardSocketTest, APortInUseFailsAtTheBind) {
  const WildcardOutcome first = open(0, nullptr, nullptr);
  ASSERT_EQ(first.step, WildcardStep::Opened) << first.error;
  if (GetParam().type == SOCK_STREAM) {
    ASSERT_EQ(listen(first.socket, 1), 0);
  }
  const WildcardOutcome second = open(boundPort(first.socket), nullptr, nullptr);
  EXPECT_EQ(second.step, WildcardStep::Bind);
  EXPECT_EQ(second.error, EADDRINUSE);
  EXPECT_NE(second.socket, InvalidSocket);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WildcardSocketTest, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& param) { return param.param.name; });

}  // namespace
}  // namespace brantis
