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

using test_support::StateRecordingServer;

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
    {
      const ImageFileSet::Access hold(server.files);
      ASSERT_EQ(server.files.setFileName(name.c_str()), Result::Success);
    }
    server.sessionName = test_support::newText("lab");
    server.password = test_support::newText("secret");
    server.multicastAddressText = test_support::newText("127.0.0.1");
    server.resolverPort = 0;
  }

  void TearDown() override {
    waitForCommands();
    server.executeCommand(StopServer);
    server.stopResolver();
    installLogSink(nullptr, nullptr);
    clientEventQueue().clear();
    std::filesystem::remove_all(folder);
  }

  StateRecordingServer server;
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
  for (uint32_t waited = 0; waited < WaitBoundMs && server.codes().size() < expected.size();
       waited += WaitStepMs) {
    sleepMilliseconds(WaitStepMs);
  }
  EXPECT_EQ(server.codes(), expected);
}

TEST_F(CommandRunnerTest, AStopAskedRightAfterAStartLeavesTheServerStopped) {
  ASSERT_TRUE(runCommand(server, StartServer));
  ASSERT_TRUE(runCommand(server, StopServer));
  waitForCommands();
  EXPECT_FALSE(server.isSessionRunning());
  EXPECT_EQ(server.codes(), (std::vector<int32_t>{ServerStarted, ServerStopped}));
}

}  // namespace
}  // namespace brantis
