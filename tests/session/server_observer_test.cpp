// A front-end hears the core through the one observer it registers: the state changes, the
// log's lines, the client events (their snapshots taken from the server) and the port rows a
// start settles, and nothing once it has gone.
#include "session/server_observer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "platform/memory.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/multicast_server.h"

namespace brantis {
namespace {

// Safety net for each wait below: long enough never to matter on a loaded machine.
constexpr int WaitBoundMs = 20000;
constexpr int WaitStepMs = 5;

class RecordingObserver : public ServerObserver {
 public:
  void onStateChange(int32_t code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    codes_.push_back(code);
  }
  void onLogLine(char16_t* line) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    }
    release(line);
  }
  void onClientEvent(uint32_t code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(code);
  }
  void onSettingChanged(int32_t id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settings_.push_back(id);
  }

  // Waits, within the bound, until the test holds for what was heard so far.
  bool waitFor(const std::function<bool(const RecordingObserver&)>& test) {
    for (int waited = 0; waited < WaitBoundMs; waited += WaitStepMs) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (test(*this)) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(WaitStepMs));
    }
    return false;
  }

  template <typename Value>
  static bool holds(const std::vector<Value>& values, Value wanted) {
    for (const Value& value : values) {
      if (value == wanted) {
        return true;
      }
    }
    return false;
  }

  bool heardLine(const std::u16string& ending) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::u16string& line : lines_) {
      if (line.size() >= ending.size() &&
          line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
        return true;
      }
    }
    return false;
  }

  std::vector<int32_t> settings() {
    std::lock_guard<std::mutex> hold(mutex_);
    return settings_;
  }

  // Guards every list: the server's threads append, the test reads.
  std::mutex mutex_;
  std::vector<int32_t> codes_;
  std::vector<std::u16string> lines_;
  std::vector<uint32_t> events_;
  std::vector<int32_t> settings_;
};

int connectToPort(uint32_t port) {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (descriptor >= 0 && connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// The oldest queued client event that has the code, skipping (and freeing) the others.
bool tookEvent(MulticastServer& server, uint32_t code) {
  bool found = false;
  for (ClientSnapshot* snapshot = server.takeClientEvent(); snapshot != nullptr && !found;
       snapshot = server.takeClientEvent()) {
    found = snapshot->code == code;
    freeClientSnapshot(snapshot);
  }
  return found;
}

TEST(ServerObserver, EveryReportOfTheCoreReachesTheRegisteredObserverUntilItGoes) {
  const std::string folder = test_support::makeTempFolder("brantis-observer-test");
  ASSERT_FALSE(folder.empty());
  const std::string image = folder + "/disk.zev";
  ASSERT_TRUE(test_support::writeImageFile(image, 4096));
  const std::u16string imageName(image.begin(), image.end());

  RecordingObserver observer;
  {
    MulticastServer server;
    ASSERT_TRUE(server.created());
    server.setObserver(&observer);
    SessionSettings settings;
    settings.given = SettingsImageName | SettingsSessionName | SettingsPassword | SettingsMulticastAddress |
                     SettingsTcpPort | SettingsMulticastPort | SettingsResolverPort;
    settings.imageName = imageName.c_str();
    settings.sessionName = u"lab";
    settings.password = u"secret";
    settings.multicastAddress = u"127.0.0.1";
    ASSERT_EQ(server.configure(settings), SettingsOutcome::Stored);

    logMessage(u"a line from any thread\n");
    EXPECT_TRUE(observer.heardLine(u"a line from any thread\n"));

    server.executeCommand(StartServer);
    ASSERT_TRUE(observer.waitFor([](const RecordingObserver& heard) {
      return RecordingObserver::holds(heard.codes_, static_cast<int32_t>(ServerStarted));
    }));
    EXPECT_EQ(observer.settings(), (std::vector<int32_t>{SettingTcpPort, SettingMulticastPort}));

    const int client = connectToPort(server.settingsView().tcpPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(observer.waitFor([](const RecordingObserver& heard) {
      return RecordingObserver::holds(heard.events_, static_cast<uint32_t>(ClientAdded));
    }));
    EXPECT_TRUE(tookEvent(server, ClientAdded));
    close(client);
    ASSERT_TRUE(observer.waitFor([](const RecordingObserver& heard) {
      return RecordingObserver::holds(heard.events_, static_cast<uint32_t>(ClientRemoved));
    }));
    EXPECT_TRUE(tookEvent(server, ClientRemoved));

    server.executeCommand(StopServer);
    ASSERT_TRUE(observer.waitFor([](const RecordingObserver& heard) {
      return RecordingObserver::holds(heard.codes_, static_cast<int32_t>(ServerStopped));
    }));
    // The ports the start chose are given back.
    EXPECT_EQ(observer.settings(), (std::vector<int32_t>{SettingTcpPort, SettingMulticastPort,
                                                         SettingMulticastPort, SettingTcpPort}));
    server.setObserver(nullptr);
    logMessage(u"a line nobody hears\n");
  }
  EXPECT_FALSE(observer.heardLine(u"a line nobody hears\n"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brantis
