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

// A refused file is expected to leave 0, the number the caller starts with, so a part that did
// parse, such as the 12 of "12 34", must not come through.
struct NumberCase {
  const char* content;
  int error;
  uint64_t value;
};

TEST(NetworkFacts, AKernelSettingFileHoldsOneDecimalNumber) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char folder[] = "/tmp/network-facts-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/setting";
  // The trailing newline is optional, an empty file is not zero, and a number past
  // 18446744073709551615 is refused rather than wrapped or clamped.
  const NumberCase cases[] = {
      {"4194304\n", 0, 4194304}, {"212992", 0, 212992},  {"", EINVAL, 0},
      {"lots\n", EINVAL, 0},     {"12 34\n", EINVAL, 0}, {"99999999999999999999999\n", EINVAL, 0},
  };
  for (const NumberCase& test : cases) {
    SCOPED_TRACE(test.content);
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before it is read. Opening truncates, so nothing of a longer earlier case remains.
    std::ofstream(path) << test.content;
    uint64_t value = 0;
    EXPECT_EQ(readKernelNumber(path.c_str(), &value), test.error);
    EXPECT_EQ(value, test.value);
  }
  // With the file gone the same path must give ENOENT, which keeps a missing setting apart from a
  // malformed one. The unlink also has to precede rmdir, which removes only empty folders.
  unlink(path.c_str());
  uint64_t value = 0;
  EXPECT_EQ(readKernelNumber(path.c_str(), &value), ENOENT);
  rmdir(folder);
  EXPECT_EQ(readKernelNumber(ReceiveBufferLimitPath, &value), 0) << "this host has the limit";
}

// On an error both ends stay 0, even when one of them was readable, as in "32768\n".
struct RangeCase {
  const char* content;
  int error;
  uint32_t low;
  uint32_t high;
};

// The reserved field is compared only in cases whose error is 0.
struct ReservedCase {
  const char* content;
  uint32_t port;
  int error;
  bool reserved;
};

TEST(NetworkFacts, TheLocalPortRangeAndTheReservedPortsAreRead) {
  char folder[] = "/tmp/network-facts-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/setting";
  // A tab or a space may part the ends, and equal ends are a range of one port. Reversed ends, a
  // missing end and 70000, which is above 65535, are refused.
  const RangeCase ranges[] = {
      {"32768\t60999\n", 0, 32768, 60999}, {"1024 65535", 0, 1024, 65535},
      {"40000\t40000\n", 0, 40000, 40000}, {"60999\t32768\n", EINVAL, 0, 0},
      {"32768\n", EINVAL, 0, 0},           {"", EINVAL, 0, 0},
      {"32768 70000\n", EINVAL, 0, 0},
  };
  for (const RangeCase& test : ranges) {
    SCOPED_TRACE(test.content);
    std::ofstream(path) << test.content;
    uint32_t low = 0;
    uint32_t high = 0;
    EXPECT_EQ(readLocalPortRange(path.c_str(), &low, &high), test.error);
    EXPECT_EQ(low, test.low);
    EXPECT_EQ(high, test.high);
  }
  // Both ends of a listed range belong to it: 48270 and 48279 are reserved, 48280 is not. A blank
  // line reserves nothing, and a wrong separator is an error even though the port asked for stands
  // in the text.
  const ReservedCase reserved[] = {
      {"\n", 40000, 0, false},
      {"40000\n", 40000, 0, true},
      {"40000\n", 40001, 0, false},
      {"8080,48270-48279\n", 48270, 0, true},
      {"8080,48270-48279\n", 48279, 0, true},
      {"8080,48270-48279\n", 48280, 0, false},
      {"8080,48270-48279\n", 8080, 0, true},
      {"8080,48270-48279\n", 8081, 0, false},
      {"8080;9090\n", 9090, EINVAL, false},
  };
  for (const ReservedCase& test : reserved) {
    SCOPED_TRACE(testing::Message() << test.port << " in " << test.content);
    std::ofstream(path) << test.content;
    // Starting from the opposite of the expected answer exposes a call that succeeds without
    // writing its result.
    bool found = !test.reserved;
    EXPECT_EQ(readPortReserved(path.c_str(), test.port, &found), test.error);
    if (test.error == 0) {
      EXPECT_EQ(found, test.reserved);
    }
  }
  unlink(path.c_str());
  rmdir(folder);
  uint32_t low = 0;
  uint32_t high = 0;
  EXPECT_EQ(readLocalPortRange(LocalPortRangePath, &low, &high), 0) << "this host has the range";
}

// What a socket is given is what the limit allows: the asked bytes below it, the limit above.
TEST(NetworkFacts, ASocketBufferIsMeasuredAsTheKernelLimitAllows) {
  struct Limit {
    int option;
    const char* path;
  };
  for (const Limit& limit :
       {Limit{SO_SNDBUF, SendBufferLimitPath}, Limit{SO_RCVBUF, ReceiveBufferLimitPath}}) {
    SCOPED_TRACE(limit.path);
    uint64_t setting = 0;
    ASSERT_EQ(readKernelNumber(limit.path, &setting), 0);
    // With a limit of 212992 the requests 65536, 212992, 212993 and 2^40 are granted 65536 and
    // then 212992 three times. The last does not fit the int that setsockopt takes, so it must not
    // be cut down to a small number.
    for (const uint64_t asked : {uint64_t{65536}, setting, setting + 1, uint64_t{1} << 40}) {
      uint64_t granted = 0;
      EXPECT_EQ(measureSocketBuffer(limit.option, asked, &granted), 0);
      // Linux reports twice the buffer size that was set, while the expected value is in the
      // caller's own, undoubled bytes.
      EXPECT_EQ(granted, asked < setting ? asked : setting) << "asked " << asked;
    }
  }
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
  // The route lookup and the search by address reach the interface separately and must agree on
  // its name.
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
  // TCP and UDP ports are separate number spaces, so each type needs its own holder and probe.
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    uint32_t port = 0;
    const int holder = test_support::holdWildcardPort(type, &port);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(probeWildcardPort(type, port), EADDRINUSE);
    // Closing the holder is the only change between the two probes, so the differing answers come
    // from it alone.
    close(holder);
    EXPECT_EQ(probeWildcardPort(type, port), 0) << "the probe holds nothing once it returned";
  }
}

}  // namespace
}  // namespace brantis
