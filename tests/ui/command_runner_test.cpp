// Operator commands asked for in quick succession take effect in that order, each after the
// one before has finished: a stop followed at once by a start restarts the server.
#include "ui/command_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "multicast/multicast_test_support.h"
#include "platform/clock.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "session/multicast_server.h"

namespace brantis {
namespace {

// Safety net for the one wait below: long enough never to matter on a loaded machine.
constexpr uint32_t WaitBoundMs = 20000;
constexpr uint32_t WaitStepMs = 5;

void ignoreLine(void*, char16_t* line) { release(line); }

class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installLogSink(&ignoreLine, nullptr);
    folder = test_support::makeTempFolder("brantis-runner-test");
    ASSERT_FALSE(folder.empty());
    const std::string image = folder + "/disk.zev";
    FILE* file = std::fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("an image of a few bytes", file);
    std::fclose(file);
    const std::u16string name(image.begin(), image.end());
    ASSERT_TRUE(server.created());
    ASSERT_TRUE(server.addObserver(recorder));
    SessionSettings settings;
    settings.given = SettingsImageName | SettingsSessionName | SettingsPassword | SettingsMulticastAddress |
                     SettingsResolverPort;
    settings.imageName = name.c_str();
    settings.sessionName = u"lab";
    settings.password = u"secret";
    settings.multicastAddress = u"127.0.0.1";
    settings.resolverPort = 0;
    ASSERT_EQ(server.configure(settings), SettingsOutcome::Stored);
  }

  void TearDown() override {
    waitForCommands();
    server.executeCommand(StopServer);
    installLogSink(nullptr, nullptr);
    std::filesystem::remove_all(folder);
  }

  // Before the server, so that it outlives the server's threads.
  test_support::StateRecorder recorder;
  MulticastServer server;
  std::string folder;
};

TEST_F(CommandRunnerTest, CommandsAskedForAtOnceRunInTheirOrder) {
  ASSERT_TRUE(runCommand(server, StartServer));
  waitForCommands();
  ASSERT_TRUE(server.isSessionRunning());

  // Without the ordering the starts find the session still stopping and are lost.
  constexpr int Restarts = 5;
  for (int round = 0; round < Restarts; ++round) {
    ASSERT_TRUE(runCommand(server, StopServer));
    ASSERT_TRUE(runCommand(server, StartServer));
  }
  waitForCommands();

  EXPECT_TRUE(server.isSessionRunning());
  std::vector<int32_t> expected{ServerStarted};
  for (int round = 0; round < Restarts; ++round) {
    expected.push_back(ServerStopped);
    expected.push_back(ServerStarted);
  }
  // The last start is reported by the new session thread, a moment after its command ended.
  for (uint32_t waited = 0; waited < WaitBoundMs && recorder.codes().size() < expected.size();
       waited += WaitStepMs) {
    sleepMilliseconds(WaitStepMs);
  }
  EXPECT_EQ(recorder.codes(), expected);
}

TEST_F(CommandRunnerTest, AStopAskedRightAfterAStartLeavesTheServerStopped) {
  ASSERT_TRUE(runCommand(server, StartServer));
  ASSERT_TRUE(runCommand(server, StopServer));
  waitForCommands();
  EXPECT_FALSE(server.isSessionRunning());
  EXPECT_EQ(recorder.codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
}

}  // namespace
}  // namespace brantis
