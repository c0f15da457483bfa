#include "ui/command_runner.h"

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/thread_start.h"
#include "session/multicast_server.h"

namespace brantis {

namespace {

struct CommandRequest {
  MulticastServer* server;
  ServerCommand command;
  uint64_t turn;
};

// Workers in flight: incremented before a worker starts, decremented as its last act.
std::atomic<uint32_t> activeWorkers{0};

// Commands are carried out in the order they were asked for, each after the one before has
// finished: a stop followed at once by a start must restart the server, not find it still
// stopping and do nothing. Each worker gets the next turn when it is started; `currentTurn`
// is the turn whose command may run now.
std::atomic<uint64_t> currentTurn{0};
// Guards nextTurn across a worker's start, so that a turn is handed out only to a worker that
// really started (a gap would hold every later command). Taken by the front-end's thread in
// runCommand; nobody else.
Mutex turnLock;
uint64_t nextTurn GUARDED_BY(turnLock) = 0;

constexpr uint32_t WorkerPollMs = 10;
constexpr uint32_t TurnPollMs = 1;

void commandWorker(void* argument) {
  auto* request = static_cast<CommandRequest*>(argument);
  while (currentTurn.load(std::memory_order_acquire) != request->turn) {
    sleepMilliseconds(TurnPollMs);
  }
  request->server->executeCommand(request->command);
  release(request);
  currentTurn.fetch_add(1, std::memory_order_acq_rel);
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
  MutexHold hold(turnLock);
  request->turn = nextTurn;
  activeWorkers.fetch_add(1, std::memory_order_acq_rel);
  if (!startThread(commandWorker, request)) {
    activeWorkers.fetch_sub(1, std::memory_order_acq_rel);
    release(request);
    return false;
  }
  ++nextTurn;
  return true;
}

void waitForCommands() {
  while (activeWorkers.load(std::memory_order_acquire) != 0) {
    sleepMilliseconds(WorkerPollMs);
  }
}

void releasePause(MulticastServer& server) { server.resume(); }

}  // namespace brantis
