#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "multicast/room_registry.h"
#include "session/session_core.h"
#include "session/start_review.h"
#include "socket_address_support.h"

namespace brantis {
namespace {

class ReviewedServer : public SessionCore {
 public:
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The start review's finding on the resolver port as other sockets of the host hold it: the
// resolvers of other servers share it and register their rooms, any other holder is a stranger.
TEST(ResolverPortReview, TellsOtherRoomsOfTheHostFromOtherPrograms) {
  struct HolderCase {
    const char* what;
    bool held;
    bool shared;
    bool roomRegistered;
    FindingSeverity severity;
    std::string textAfterPort;
  };
  const HolderCase cases[] = {
      {"nobody", false, false, false, FindingSeverity::Ok, " is free."},
      {"another server's resolver", true, true, true, FindingSeverity::Ok,
       " is shared with another brantis-server of this host (1 room registered): each room is found by its "
       "name."},
      {"a program that shares it", true, true, false, FindingSeverity::Blocking,
       " is held by another program that shares it: look-ups sent to this host would reach that program "
       "instead of this server."},
      {"a program that does not share it", true, false, true, FindingSeverity::Blocking,
       " is in use by another program: the server cannot take it."},
  };
  for (const HolderCase& test : cases) {
    SCOPED_TRACE(test.what);
    uint32_t port = 0;
    const int holder = test_support::holdWildcardPort(SOCK_DGRAM, &port, test.shared);
    ASSERT_GE(holder, 0);
    if (!test.held) {
      close(holder);
    }
    int error = 0;
    const Socket room = test.roomRegistered ? registerRoom(port, "Other-Room", &error) : InvalidSocket;
    ASSERT_EQ(error, 0);
    ReviewedServer server;
    server.resolverPort = port;
    auto findings = std::make_unique<FindingList>();
    reviewStart(server, true, *findings);
    if (test.held) {
      close(holder);
    }
    if (room != InvalidSocket) {
      close(room);
    }
    const std::u16string expected =
        u"The resolver port " + wide(std::to_string(port)) + wide(test.textAfterPort);
    uint32_t found = 0;
    for (uint32_t index = 0; index < findings->count(); ++index) {
      if (std::u16string((*findings)[index].text).rfind(u"The resolver port ", 0) == 0) {
        ++found;
        EXPECT_EQ(std::u16string((*findings)[index].text), expected);
        EXPECT_EQ((*findings)[index].severity, test.severity);
      }
    }
    EXPECT_EQ(found, 1u);
  }
}

// The review runs on the session thread while the command thread starts the resolver on the
// same port: whatever the review does to learn who holds the port must never keep a socket
// that shares it from binding it, or the resolver ends at its start.
TEST(ResolverPortReview, NeverKeepsASharingSocketFromThePort) {
  // A port nobody holds, as when the resolver has not bound it yet. It lies below the system's
  // range for chosen ports: the binder leaves it free for moments, and a port another test's
  // socket is given there would refuse the binder without any fault of the review.
  uint32_t port = 0;
  for (uint32_t candidate = 20000 + static_cast<uint32_t>(getpid() % 5000); port == 0 && candidate < 32000;
       candidate += 7) {
    const int holder = test_support::holdWildcardPort(SOCK_DGRAM, &port, false, candidate);
    if (holder >= 0) {
      close(holder);
    }
  }
  ASSERT_NE(port, 0u);
  std::atomic<bool> reviewing{true};
  std::atomic<uint32_t> refused{0};
  std::thread binder([&] {
    // Bounded: the reviews end it long before.
    for (uint32_t attempt = 0; attempt < 2000000 && reviewing.load(); ++attempt) {
      uint32_t ignored = 0;
      const int sharer = test_support::holdWildcardPort(SOCK_DGRAM, &ignored, true, port);
      if (sharer < 0) {
        ++refused;
      } else {
        close(sharer);
      }
    }
  });
  ReviewedServer server;
  server.resolverPort = port;
  for (int review = 0; review < 2000; ++review) {
    auto findings = std::make_unique<FindingList>();
    reviewStart(server, false, *findings);
  }
  reviewing = false;
  binder.join();
  EXPECT_EQ(refused.load(), 0u);
}

}  // namespace
}  // namespace brantis
