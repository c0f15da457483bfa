/*
 * Feeds service events as JSON to notifyService and reads back, from a real datagram socket, the
 * text that a service manager would get. The fixture binds the socket, names it in NOTIFY_SOCKET
 * and gives the sink's state a clock that stands still until a test moves it, so the limit on
 * progress notifications can be checked without waiting. The state lives as long as the fixture,
 * so an earlier event can affect what a later one gives.
 */
#include "console/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace brantis {
namespace {

using nlohmann::json;

// The service manager's end: a datagram socket in a temporary folder, named by NOTIFY_SOCKET
// for as long as the fixture lives.
class FakeServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brantis-notify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/notify";
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    state_.readClock = [] { return clock_; };
    // The static clock_ outlives a fixture, so each test sets it back to the same time before it
    // sends.
    clock_ = 5 * CounterFrequency;
  }
  // Runs even when an assertion in SetUp failed, hence the check for a socket that was not opened.
  // Closing a bound socket leaves its name in the folder, and rmdir takes only an empty folder.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (socket_ >= 0) {
      close(socket_);
    }
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  void send(const char* event) { notifyService(&state_, json::parse(event)); }

  // The next notification, or empty when none came within the wait.
  std::string received(int waitMilliseconds = 5000) {
    // Waiting with poll first keeps recv from blocking: a time-out gives 0 and an error -1, and
    // both come back as an empty string.
    pollfd entry{socket_, POLLIN, 0};
    if (poll(&entry, 1, waitMilliseconds) != 1) {
      return {};
    }
    char buffer[4096];
    ssize_t length = recv(socket_, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
  }
  // Nothing waits on the socket: what the sink sends, it sends before it returns.
  std::string nothingPending() { return received(0); }

  static inline uint64_t clock_ = 0;
  ServiceNotifyState state_;
  int socket_ = -1;
  std::string folder_, path_;
};

struct EventCase {
  const char* event;
  const char* notification;
};

TEST_F(FakeServiceManager, eachEventOfTheServiceGetsItsNotification) {
  // The figures are rounded: 451411968 of 1073741824 bytes is 42.04 %, shown as 42%, and 110000000
  // bytes a second is 104.9 MiB/s, shown as 105. Only one case is a progress event, so the
  // standing clock holds none back.
  const EventCase cases[] = {
      {R"({"event":"session_started","time":"2026-12-19T06:01:02.345Z","session":"Lab","tcp_port":40000,
           "multicast_address":"239.198.10.10","multicast_port":40000,"resolver_port":31527,
           "image":"/srv/brantis/lab.zev","image_bytes":1073741824})",
       "READY=1\nSTATUS=Serving session Lab on TCP port 40000"},
      {R"({"event":"progress","time":"t","bytes_sent":451411968,"image_bytes":1073741824,
           "rate_bytes_per_second":110000000,"clients_ready":5,"recasts":3})",
       "STATUS=Multicast: 42% of 1.0 GiB at 105 MiB/s, 5 clients ready"},
      {R"({"event":"multicast_ended","time":"t","verdict":"completed","result":0,"reason":"",
           "bytes_sent":1073741824,"seconds":9.54})",
       "STATUS=Multicast completed (1.0 GiB sent in 9.5 s)"},
      {R"({"event":"multicast_ended","time":"t","verdict":"failed","result":64,
           "reason":"an image file changed","bytes_sent":1048576,"seconds":0.5})",
       "STATUS=Multicast failed: an image file changed (1.0 MiB sent in 0.5 s)"},
      // The verdict in words says who it completed to and who left; a line end in it stays out.
      {R"({"event":"multicast_ended","time":"t","verdict":"completed","result":0,"reason":"",
           "bytes_sent":1048576,"seconds":1,"clients_ready":2,"clients_stayed":1,"clients_left":1,
           "left":[{"address":"192.0.2.5:51000","program":"a","percent":30}],
           "summary":"Multicast completed: 1 MiB to 1 of 2 clients in 0:01 (1.0 MiB/s); 1 left before the end: 192.0.2.5 (a\nSTOPPING=1) at 30 %."})",
       "STATUS=Multicast completed: 1 MiB to 1 of 2 clients in 0:01 (1.0 MiB/s); 1 left before the end: "
       "192.0.2.5 "
       "(a STOPPING=1) at 30 %."},
      {R"({"event":"session_stopped","time":"t"})", "STATUS=Not serving: the session is stopped"},
      {R"({"event":"server_stopped","time":"t","exit_status":0})",
       "STOPPING=1\nSTATUS=Stopping (exit status 0)"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.event);
    send(c.event);
    EXPECT_EQ(received(), c.notification);
  }
}

TEST_F(FakeServiceManager, progressSaysSizesAndCountsInWords) {
  // 4200000 bytes a second is 4.005 MiB/s and keeps one decimal, while 12500000 is 11.92 and is
  // shown as 12. An image of 0 bytes gives 0% instead of a division by zero.
  const EventCase cases[] = {
      // Recasts count as sent: the share stops at the whole.
      {R"({"event":"progress","bytes_sent":3000,"image_bytes":1000,"rate_bytes_per_second":4200000,
           "clients_ready":1})",
       "STATUS=Multicast: 100% of 1000 bytes at 4.0 MiB/s, 1 client ready"},
      {R"({"event":"progress","bytes_sent":0,"image_bytes":0,"rate_bytes_per_second":0,"clients_ready":0})",
       "STATUS=Multicast: 0% of 0 bytes at 0.0 MiB/s, 0 clients ready"},
      {R"({"event":"progress","bytes_sent":1,"image_bytes":536870912,"rate_bytes_per_second":12500000,
           "clients_ready":20})",
       "STATUS=Multicast: 0% of 512.0 MiB at 12 MiB/s, 20 clients ready"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.event);
    // All cases share one state_, so the clock moves two seconds on for each; standing still, it
    // would let only the first progress event out.
    clock_ += 2 * CounterFrequency;
    send(c.event);
    EXPECT_EQ(received(), c.notification);
  }
}

TEST_F(FakeServiceManager, progressGoesOutAtMostOnceASecondAndAfreshInTheNextMulticast) {
  const char* progress =
      R"({"event":"progress","bytes_sent":0,"image_bytes":2048,"rate_bytes_per_second":0,"clients_ready":2})";
  send(progress);
  EXPECT_FALSE(received().empty());
  clock_ += CounterFrequency / 2;
  send(progress);
  EXPECT_EQ(nothingPending(), "");
  // A full second after the last notification that went out is enough. The dropped event did not
  // restart the count, or this one would come only half a second after it and be dropped too.
  clock_ += CounterFrequency / 2;
  send(progress);
  EXPECT_FALSE(received().empty());

  send(R"({"event":"multicast_ended","verdict":"stopped","reason":"","bytes_sent":0,"seconds":1})");
  EXPECT_EQ(received(), "STATUS=Multicast stopped (0 bytes sent in 1.0 s)");
  // The clock has not moved since the last progress notification; this one goes out because the
  // end of the multicast cleared the limit.
  send(progress);
  EXPECT_FALSE(received().empty());
}

TEST_F(FakeServiceManager, textFromOutsideCannotAddAssignments) {
  // In a notification each line is an assignment of its own, so a line end inside the session name
  // could pose as MAINPID=1. The sink puts a space in its place, and the text stays part of
  // STATUS.
  send(R"({"event":"session_started","session":"Lab\nREADY=1\nMAINPID=1","tcp_port":1})");
  EXPECT_EQ(received(), "READY=1\nSTATUS=Serving session Lab READY=1 MAINPID=1 on TCP port 1");
  send(
      R"({"event":"multicast_ended","verdict":"failed","reason":"x\nSTOPPING=1","bytes_sent":0,"seconds":0})");
  EXPECT_EQ(received(), "STATUS=Multicast failed: x STOPPING=1 (0 bytes sent in 0.0 s)");
}

TEST_F(FakeServiceManager, eventsWithoutWhatTheyNeedAreIgnored) {
  // Ignored are JSON that is not an object, an event name that is missing or unknown to the sink,
  // a required field that is absent or of the wrong type, and a negative count.
  const char* ignored[] = {
      R"([1,2])",
      R"({"time":"t"})",
      R"({"event":5})",
      R"({"event":"client_connected","address":"192.0.2.5:51000"})",
      R"({"event":"session_started","session":"Lab"})",
      R"({"event":"session_started","session":"Lab","tcp_port":"40000"})",
      R"({"event":"progress","bytes_sent":-1,"image_bytes":10,"rate_bytes_per_second":0,"clients_ready":0})",
      R"({"event":"multicast_ended","verdict":"completed"})",
  };
  for (const char* event : ignored) {
    SCOPED_TRACE(event);
    send(event);
    EXPECT_EQ(nothingPending(), "");
  }
  notifyService(nullptr, json::parse(R"({"event":"server_stopped","exit_status":0})"));
  EXPECT_EQ(nothingPending(), "");
}

// A service manager that does not read: once its socket is full, a notification is dropped
// and the sink returns, so that the events writer, and the exit behind it, never wait for it.
TEST_F(FakeServiceManager, aFullSocketDropsTheNotificationInsteadOfWaiting) {
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(filler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  int queued = 0;
  // Fillers go in until the kernel refuses one; MSG_DONTWAIT turns a full queue into an error at
  // once.
  for (; queued < 100000; ++queued) {
    if (sendto(filler, "X=1", 3, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) != 3) {
      break;
    }
  }
  close(filler);
  ASSERT_GT(queued, 0);
  std::atomic<bool> returned{false};
  testing::internal::CaptureStderr();
  // A sink that waited would hang the test itself, so it runs on its own thread. Three events go
  // out to show that the warning is not repeated.
  std::thread writer([&] {
    for (int index = 0; index < 3; ++index) {
      send(R"({"event":"server_stopped","exit_status":0})");
    }
    returned.store(true);
  });
  for (int waited = 0; waited < 30000 && !returned.load(); waited += 10) {
    usleep(10000);
  }
  EXPECT_TRUE(returned.load()) << "the notification waits for a reader that does not read";
  // A sink that waits is let go by reading the socket dry.
  for (int index = 0; index <= queued + 3 && !returned.load(); ++index) {
    received(10);
  }
  // Joined only after the socket was drained, since a writer still blocked would make this wait
  // for ever, and before the captured text is read, so that it is complete.
  writer.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brantis-server: the service manager's socket is full; notifications are dropped until it takes "
            "them again\n")
      << "said once";
  for (int index = 0; index < queued; ++index) {
    ASSERT_EQ(received(), "X=1") << "only what filled the socket is there";
  }
  EXPECT_EQ(nothingPending(), "");
  send(R"({"event":"session_stopped","time":"t"})");
  EXPECT_EQ(received(), "STATUS=Not serving: the session is stopped")
      << "once there is room, they go out again";
}

TEST_F(FakeServiceManager, anAbstractSocketIsReachedToo) {
  const std::string name = "brantis-notify-test-" + std::to_string(getpid());
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays 0, which marks an abstract name; NOTIFY_SOCKET writes that
  // byte as @.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length decides where an abstract name ends. With sizeof address, the zero bytes after the
  // name would count as part of it, and the sink's address would not match.
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  send(R"({"event":"session_stopped","time":"t"})");
  pollfd entry{manager, POLLIN, 0};
  char buffer[256];
  const ssize_t length = poll(&entry, 1, 5000) == 1 ? recv(manager, buffer, sizeof buffer, 0) : -1;
  close(manager);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "STATUS=Not serving: the session is stopped");
}

TEST_F(FakeServiceManager, withoutNotifySocketNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  send(R"({"event":"server_stopped","exit_status":0})");
  EXPECT_EQ(nothingPending(), "");
}

}  // namespace
}  // namespace brantis
