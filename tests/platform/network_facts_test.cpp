// The network facts the start checks judge, read on this host: kernel setting files, the
// route and interface of loopback, and whether a port is held.
#include "platform/network_facts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "../socket_address_support.h"

namespace brantis {
namespace {

struct NumberCase {
  const char* content;
  int error;
  uint64_t value;
};

TEST(NetworkFacts, AKernelSettingFileHoldsOneDecimalNumber) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // literal.
  char folder[] = "/tmp/network-facts-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/setting";
  const NumberCase cases[] = {
      {"4194304\n", 0, 4194304}, {"212992", 0, 212992},  {"", EINVAL, 0},
      {"lots\n", EINVAL, 0},     {"12 34\n", EINVAL, 0}, {"99999999999999999999999\n", EINVAL, 0},
  };
  for (const NumberCase& test : cases) {
    SCOPED_TRACE(test.content);
    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // read below sees the whole new content and nothing of the previous case.
    std::ofstream(path) << test.content;
    uint64_t value = 0;
    EXPECT_EQ(readKernelNumber(path.c_str(), &value), test.error);
    // In the error cases this is the 0 set before the call: a reader that stored the 12 of "12 34"
    // before it met the rest would fail here.
    EXPECT_EQ(value, test.value);
  }
  // The file has to go first, both for the ENOENT below and because rmdir removes only an empty
  // folder.
  unlink(path.c_str());
  uint64_t value = 0;
  EXPECT_EQ(readKernelNumber(path.c_str(), &value), ENOENT);
  rmdir(folder);
  EXPECT_EQ(readKernelNumber(ReceiveBufferLimitPath, &value), 0) << "this host has the limit";
}

TEST(NetworkFacts, TheLoopbackAddressIsDeliveredLocallyThroughLoopback) {
  const sockaddr_storage loopback = test_support::ipv4Address("127.0.0.1", 9);
  RouteFacts route;
  ASSERT_EQ(lookUpRoute(loopback, &route), 0);
  EXPECT_EQ(route.kind, RouteKind::Local);
  EXPECT_NE(route.carrier.flags & IFF_LOOPBACK, 0u);
  EXPECT_GT(route.carrier.mtu, 0u);

  InterfaceFacts holder;
  in_addr address{};
  inet_pton(AF_INET, "127.0.0.1", &address);
  ASSERT_TRUE(findInterfaceOfAddress(address, &holder));
  EXPECT_STREQ(holder.name, route.carrier.name);
  inet_pton(AF_INET, "192.0.2.254", &address);  // documentation range: no host holds it
  EXPECT_FALSE(findInterfaceOfAddress(address, &holder));
}

TEST(NetworkFacts, AnAddressFamilyWithoutRoutesIsRefused) {
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  RouteFacts route;
  EXPECT_EQ(lookUpRoute(local, &route), EAFNOSUPPORT);
}

TEST(NetworkFacts, APortHeldWithoutSharingCannotBeTaken) {
  // TCP and UDP ports are separate spaces, so each type gets its own holder and is probed with
  // that same type.
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    uint32_t port = 0;
    const int holder = test_support::holdWildcardPort(type, &port);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(probeWildcardPort(type, port), EADDRINUSE);
    // No connection was made on this socket, so closing it frees the port at once.
    close(holder);
    EXPECT_EQ(probeWildcardPort(type, port), 0) << "the probe holds nothing once it returned";
  }
}

}  // namespace
}  // namespace brantis
