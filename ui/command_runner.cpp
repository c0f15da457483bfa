#include "ui/command_runner.h"

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/thread_start.h"
#include "server/multicast_server.h"
#include "support/memory.h"

namespace brantis {

namespace {

struct CommandRequest {
  MulticastServer* server;
  ServerCommand command;
};

// Workers in flight: incremented before a worker starts, decremented as its last act.
std::atomic<uint32_t> activeWorkers{0};

constexpr uint32_t WorkerPollMs = 10;

void commandWorker(void* argument) {
  auto* request = static_cast<CommandRequest*>(argument);
  request->server->executeCommand(request->command);
  release(request);
  activeWorkers.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

bool runCommand(MulticastServer& server, ServerCommand command) {
  auto* request = static_cast<CommandRequest*>(allocate(sizeof(CommandRequest)));
  if (request == nullptr) {
    return false;
  }
  request->server = &server;
  request->command = command;
  activeWorkers.fetch_add(1, std::memory_order_acq_rel);
  if (!startThread(commandWorker, request)) {
    activeWorkers.fetch_sub(1, std::memory_order_acq_rel);
    release(request);
    return false;
  }
  return true;
}

void waitForCommands() {
  while (activeWorkers.load(std::memory_order_acquire) != 0) {
    sleepMilliseconds(WorkerPollMs);
  }
}

void releasePause(MulticastServer& server) {
  if (server.paused.exchange(false)) {
    if (server.isMulticastRunning()) {
      server.onStateChange(MulticastResumed);
    }
  }
}

}  // namespace brantis
