// Front-ends hear the core through the observers they register: each observer, in the order
// of registration, hears the state changes, the log's lines, the client events (each with its
// snapshot) and the port rows a start settles, and nothing once it has been removed; a server
// takes a bounded number of observers, each once.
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
#include <utility>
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

// The order in which observers heard one report, shared by the observers of a test.
struct HearingOrder {
  std::mutex mutex;  // guards names: the observers append, the test reads
  std::vector<std::string> names;
};

class RecordingObserver : public ServerObserver {
 public:
  explicit RecordingObserver(std::string name = {}, HearingOrder* order = nullptr)
      : name_(std::move(name)), order_(order) {}

  void onStateChange(int32_t code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    codes_.push_back(code);
  }
  void onLogLine(const char16_t* line) override {
    if (order_ != nullptr && std::u16string(line).ends_with(OrderProbe)) {
      std::lock_guard<std::mutex> hold(order_->mutex);
      order_->names.push_back(name_);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(line);
  }
  void onClientEvent(const ClientSnapshot& snapshot) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(snapshot.code);
    eventClients_.push_back(snapshot.clientId);
  }
  void onSettingChanged(int32_t id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settings_.push_back(id);
  }

  // The line whose hearing the observers note in their shared order.
  static constexpr const char16_t* OrderProbe = u"heard in registration order\n";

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
  static uint32_t countOf(const std::vector<Value>& values, Value wanted) {
    uint32_t count = 0;
    for (const Value& value : values) {
      count += value == wanted ? 1 : 0;
    }
    return count;
  }

  bool waitForState(int32_t code, uint32_t times = 1) {
    return waitFor(
        [code, times](const RecordingObserver& heard) { return countOf(heard.codes_, code) >= times; });
  }
  bool waitForEvent(uint32_t code) {
    return waitFor([code](const RecordingObserver& heard) { return countOf(heard.events_, code) >= 1; });
  }

  bool heardLine(const std::u16string& ending) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::u16string& line : lines_) {
      if (line.ends_with(ending)) {
        return true;
      }
    }
    return false;
  }

  std::vector<int32_t> codes() { return copied(codes_); }
  std::vector<uint32_t> events() { return copied(events_); }
  std::vector<uint64_t> eventClients() { return copied(eventClients_); }
  std::vector<int32_t> settings() { return copied(settings_); }

 private:
  template <typename Value>
  std::vector<Value> copied(const std::vector<Value>& values) {
    std::lock_guard<std::mutex> hold(mutex_);
    return values;
  }

  const std::string name_;
  HearingOrder* const order_;
  // Guards every list: the server's threads append, the test reads.
  std::mutex mutex_;
  std::vector<int32_t> codes_;
  std::vector<std::u16string> lines_;
  std::vector<uint32_t> events_;
  std::vector<uint64_t> eventClients_;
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

// A server configured to serve a small image from a folder of its own on loopback.
class ObservedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_support::makeTempFolder("brantis-observer-test");
    ASSERT_FALSE(folder_.empty());
    const std::string image = folder_ + "/disk.zev";
    ASSERT_TRUE(test_support::writeImageFile(image, 4096));
    imageName_.assign(image.begin(), image.end());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void configure(MulticastServer& server) {
    SessionSettings settings;
    settings.given = SettingsImageName | SettingsSessionName | SettingsPassword | SettingsMulticastAddress |
                     SettingsTcpPort | SettingsMulticastPort | SettingsResolverPort;
    settings.imageName = imageName_.c_str();
    settings.sessionName = u"lab";
    settings.password = u"secret";
    settings.multicastAddress = u"127.0.0.1";
    ASSERT_EQ(server.configure(settings), SettingsOutcome::Stored);
  }

 private:
  std::string folder_;
  std::u16string imageName_;
};

TEST_F(ObservedServerTest, EveryObserverHearsEveryReportInOrderUntilItIsRemoved) {
  HearingOrder order;
  RecordingObserver first("first", &order);
  RecordingObserver second("second", &order);
  {
    MulticastServer server;
    ASSERT_TRUE(server.created());
    ASSERT_TRUE(server.addObserver(first));
    ASSERT_TRUE(server.addObserver(second));
    configure(server);

    // A line logged on this thread reaches them one after the other, as they registered.
    logMessage(RecordingObserver::OrderProbe);
    EXPECT_EQ(order.names, (std::vector<std::string>{"first", "second"}));

    server.executeCommand(StartServer);
    ASSERT_TRUE(first.waitForState(ServerStarted));
    ASSERT_TRUE(second.waitForState(ServerStarted));
    const int client = connectToPort(server.settingsView().tcpPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(first.waitForEvent(ClientAdded));
    ASSERT_TRUE(second.waitForEvent(ClientAdded));
    close(client);
    ASSERT_TRUE(first.waitForEvent(ClientRemoved));
    ASSERT_TRUE(second.waitForEvent(ClientRemoved));
    server.executeCommand(StopServer);
    ASSERT_TRUE(first.waitForState(ServerStopped));
    ASSERT_TRUE(second.waitForState(ServerStopped));

    for (RecordingObserver* observer : {&first, &second}) {
      EXPECT_EQ(observer->codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
      EXPECT_EQ(observer->events(), (std::vector<uint32_t>{ClientAdded, ClientRemoved}));
      // Both events carry their client in the snapshot.
      const std::vector<uint64_t> clients = observer->eventClients();
      ASSERT_EQ(clients.size(), 2u);
      EXPECT_NE(clients[0], 0u);
      EXPECT_EQ(clients[0], clients[1]);
      // The ports the start chose, and given back by the stop.
      EXPECT_EQ(observer->settings(), (std::vector<int32_t>{SettingTcpPort, SettingMulticastPort,
                                                            SettingMulticastPort, SettingTcpPort}));
    }

    // The second one removed, the first goes on hearing alone.
    ASSERT_TRUE(server.removeObserver(second));
    EXPECT_FALSE(server.removeObserver(second));
    logMessage(u"only the first hears this\n");
    server.executeCommand(StartServer);
    ASSERT_TRUE(first.waitForState(ServerStarted, 2));
    server.executeCommand(StopServer);
    ASSERT_TRUE(first.waitForState(ServerStopped, 2));
    EXPECT_TRUE(first.heardLine(u"only the first hears this\n"));
    EXPECT_FALSE(second.heardLine(u"only the first hears this\n"));
    EXPECT_EQ(second.codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
    EXPECT_EQ(second.settings().size(), 4u);

    ASSERT_TRUE(server.removeObserver(first));
    logMessage(u"a line nobody hears\n");
  }
  EXPECT_FALSE(first.heardLine(u"a line nobody hears\n"));
  EXPECT_FALSE(second.heardLine(u"a line nobody hears\n"));
}

TEST(ServerObserver, AFullRegistrationAndASecondOneOfTheSameObserverAreRefused) {
  std::vector<RecordingObserver> observers(ObserverCapacity + 1);
  MulticastServer server;
  ASSERT_TRUE(server.created());
  for (uint32_t index = 0; index < ObserverCapacity; ++index) {
    EXPECT_TRUE(server.addObserver(observers[index])) << index;
  }
  RecordingObserver& last = observers[ObserverCapacity];
  EXPECT_FALSE(server.addObserver(last));
  // The refusal is logged to those registered.
  EXPECT_TRUE(
      observers[0].heardLine(u"An observer was not registered: a server reports to at most 8, each once\n"));
  logMessage(u"heard by the registered\n");
  EXPECT_FALSE(last.heardLine(u"heard by the registered\n"));
  EXPECT_TRUE(observers[ObserverCapacity - 1].heardLine(u"heard by the registered\n"));

  ASSERT_TRUE(server.removeObserver(observers[3]));
  EXPECT_FALSE(server.addObserver(observers[0]));
  EXPECT_TRUE(server.addObserver(last));
  logMessage(u"heard after the change\n");
  EXPECT_TRUE(last.heardLine(u"heard after the change\n"));
  EXPECT_FALSE(observers[3].heardLine(u"heard after the change\n"));
  for (RecordingObserver& observer : observers) {
    server.removeObserver(observer);
  }
}

}  // namespace
}  // namespace brantis
