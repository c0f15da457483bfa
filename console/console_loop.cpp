/*
 * Runs the console on one thread that waits for a wake-up descriptor, the operator's input, a
 * signal descriptor and the control socket together. Client events are queued by noteClientEvent
 * and applied to the roster by the loop, so commands read a roster that only the loop's side
 * changes. Lines from the input and from the control socket meet in executeLine, and replyTo_
 * decides where the answer goes. An exit or drain request stores a status and wakes the loop.
 * open() must succeed before run(), and run() stops the server before it returns.
 */
#include "console/console_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/client_lines.h"
#include "console/clients_json.h"
#include "console/clients_report.h"
#include "console/operator_commands.h"
#include "console/output_writer.h"
#include "console/pending_signal.h"
#include "console/progress_display.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "server/log.h"
#include "server/server_reports.h"
#include "session/multicast_server.h"
#include "ui/command_runner.h"

namespace brantis {

namespace {

// How much of an unknown command is echoed in the error line.
constexpr size_t EchoLimit = 40;
// Keeps a wait that fails again and again from using up a processor.
constexpr uint32_t FailedWaitPauseMs = 10;
// How often the loop looks at the client list while it waits for the clients to leave.
constexpr int32_t DrainPollMs = 100;

}  // namespace

ConsoleLoop::ConsoleLoop(OutputWriter& output) : output_(output) {}

ConsoleLoop::~ConsoleLoop() {
  if (wakeDescriptor_ >= 0) {
    close(wakeDescriptor_);
  }
}

bool ConsoleLoop::open() {
  // Non-blocking, so that neither the loop's read nor a poster's write can hang on the counter.
  wakeDescriptor_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wakeDescriptor_ >= 0;
}

void ConsoleLoop::wake() {
  // One write per wake-up, however many posts come before the loop looks: a recast storm
  // posts an event for every request, and a write for each cost the posting thread a system
  // call and a wake-up of this one.
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  const uint64_t one = 1;
  // A full counter already means "awake"; nothing else can fail on a valid descriptor.
  [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
}

// -1 means that no exit was asked for. The exchange succeeds only from -1, so the first status
// stays and later requests change nothing; run() ends only on a status of 0 or more.
void ConsoleLoop::requestExit(int status) {
  int none = -1;
  exitStatus_.compare_exchange_strong(none, status);
  wake();
}

// Only records the request, first one kept; drainStep does the waiting on the loop's thread. The
// wake matters because the loop may be in a wait without limit and would not look at the status.
void ConsoleLoop::requestExitWhenClientsLeft(int status) {
  int none = -1;
  drainStatus_.compare_exchange_strong(none, status);
  wake();
}

// With a drain requested: ends the loop once the clients have left or the limit has passed,
// and gives the wait's time-out until the next look (-1: no drain, wait without limit).
int32_t ConsoleLoop::drainStep() {
  const int status = drainStatus_.load();
  if (status < 0) {
    return -1;
  }
  const uint64_t now = readCounter();
  const uint32_t waitedFor = participantsConnected();
  // 0 stands for a drain not yet begun, so the start time is taken and the message logged once, on
  // the first look.
  if (drainStart_ == 0) {
    drainStart_ = now;
    if (waitedFor != 0) {
      logMessage(u"Waiting up to %u s for %u connected client(s) to finish\n", ClientDrainLimitMs / 1000,
                 waitedFor);
    }
  }
  // The limit is converted from milliseconds to counter ticks, in 64 bits because the product soon
  // outgrows 32: 10,000 ms at 1,000,000 ticks a second is 10,000,000,000 before the division.
  if (waitedFor == 0 || now - drainStart_ >= uint64_t{ClientDrainLimitMs} * CounterFrequency / 1000) {
    requestExit(status);
  }
  return DrainPollMs;
}

// The caller keeps its snapshot; the loop works on the queued copy and frees it in
// drainClientEvents.
void ConsoleLoop::noteClientEvent(const ClientSnapshot& snapshot) {
  if (clientEvents_.pushCopy(snapshot)) {
    wake();
  }
}

void ConsoleLoop::drainClientEvents() {
  for (ClientSnapshot* snapshot = clientEvents_.takeFront(); snapshot != nullptr;
       snapshot = clientEvents_.takeFront()) {
    noteParticipant(snapshot->code, snapshot->clientId);
    sessionEvents_.clientEvent(*snapshot);
    // The order around apply matters: a leaving client's address is still in its row before it, an
    // arriving client's row is up to date only after it.
    logClientLeaving(roster_, *snapshot);
    roster_.apply(snapshot->code, *snapshot);
    logClientArrival(roster_, *snapshot);
    freeClientSnapshot(snapshot);
  }
}

// Keeps the ids of clients that became ready and have not been removed. A known id leaves the list
// on removal and is otherwise left alone, so a second ready event adds no duplicate.
void ConsoleLoop::noteParticipant(uint32_t code, uint64_t clientId) {
  for (uint32_t index = 0; index < participants_.count(); ++index) {
    if (participants_[index] == clientId) {
      if (code == ClientRemoved) {
        participants_.removeAt(index);
      }
      return;
    }
  }
  // When the list cannot grow, participantsConnected falls back to the whole roster: the drain may
  // then wait for clients that never became ready, but does not overlook one that did.
  if (code == ClientBecameReady && !participants_.append(clientId)) {
    participantsIncomplete_ = true;
  }
}

uint32_t ConsoleLoop::participantsConnected() const {
  if (participantsIncomplete_) {
    return roster_.count();
  }
  uint32_t connected = 0;
  for (uint32_t index = 0; index < participants_.count(); ++index) {
    // A participant counts only while the roster still has its row.
    connected += roster_.find(participants_[index]) >= 0 ? 1 : 0;
  }
  return connected;
}

int ConsoleLoop::run(int inputDescriptor, int signalDescriptor) {
  bool inputOpen = inputDescriptor >= 0;
  int32_t waitLimitMs = -1;
  while (exitStatus_.load() < 0) {
    // Room for the wake-up, input and signal descriptors and for the control socket's entries.
    // Absent ones take no slot, which is why the indexes are remembered.
    SocketWaitEntry entries[3 + ControlSocket::WaitCount];
    uint32_t count = 0;
    entries[count++] = {wakeDescriptor_, POLLIN, 0};
    int32_t inputIndex = -1;
    int32_t signalIndex = -1;
    if (inputOpen) {
      inputIndex = static_cast<int32_t>(count);
      entries[count++] = {inputDescriptor, POLLIN, 0};
    }
    if (signalDescriptor >= 0) {
      signalIndex = static_cast<int32_t>(count);
      entries[count++] = {signalDescriptor, POLLIN, 0};
    }
    const uint32_t controlIndex = count;
    if (control_ != nullptr) {
      count += control_->addWaits(entries + count);
      const int32_t controlLimitMs = control_->waitLimitMs();
      // The shorter limit wins, and a negative one means none: 100 ms from a drain and 30 ms from
      // the control socket give 30, while -1 and 30 also give 30.
      if (controlLimitMs >= 0 && (waitLimitMs < 0 || controlLimitMs < waitLimitMs)) {
        waitLimitMs = controlLimitMs;
      }
    }
    if (waitForSockets(entries, count, waitLimitMs) < 0) {
      // After a failed wait the revents fields say nothing reliable, so the pass is given up
      // before they are read.
      sleepMilliseconds(FailedWaitPauseMs);
      continue;
    }
    if (entries[0].revents != 0) {
      uint64_t value = 0;
      // Reading sets the counter back to 0; otherwise the next wait would return at once.
      [[maybe_unused]] const ssize_t taken = ::read(wakeDescriptor_, &value, sizeof value);
      // Cleared before the events are taken: a post after this point writes again, and one
      // before it is in the queue that is drained next.
      wakePending_.store(false, std::memory_order_release);
    }
    // Done on every pass and before any command is run, so that commands see the clients as they
    // now are.
    drainClientEvents();
    if (signalIndex >= 0 && entries[signalIndex].revents != 0) {
      takeSignal(signalDescriptor);
      requestExit(0);
    }
    // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
    // must happen to notice the end of input. Once an exit is set, no further command is taken.
    if (inputIndex >= 0 && entries[inputIndex].revents != 0 && exitStatus_.load() < 0) {
      readInput(inputDescriptor, &inputOpen);
    }
    if (control_ != nullptr && exitStatus_.load() < 0) {
      control_->serve(entries + controlIndex, *this);
    }
    waitLimitMs = drainStep();
  }
  shutDown();
  // Stopping the server can post more client events, and no further pass would take them; without
  // this the last departures would miss the log and the session events.
  drainClientEvents();
  return exitStatus_.load();
}

// Makes one read per pass and keeps an unfinished line in line_, so "sta" followed by "tus" and a
// line feed runs as one command.
void ConsoleLoop::readInput(int descriptor, bool* open) {
  char chunk[4096];
  const ssize_t received = ::read(descriptor, chunk, sizeof chunk);
  // Nothing to read just now is not the end; the input stays open for the next pass.
  if (received < 0 && (errno == EINTR || errno == EAGAIN)) {
    return;
  }
  if (received <= 0) {
    // End of input (or input that cannot be read, as under nohup) ends only the commands;
    // a last line without its line end still counts.
    *open = false;
    if (lineLength_ > 0 || lineOverflow_) {
      executeLine(line_, lineLength_);
    }
    return;
  }
  for (ssize_t index = 0; index < received; ++index) {
    if (chunk[index] == '\n') {
      executeLine(line_, lineLength_);
    } else if (lineLength_ < LineCapacity) {
      line_[lineLength_++] = chunk[index];
    } else {
      // The excess is dropped but remembered, so that a cut line is refused as unknown and never
      // run as the command its beginning might spell.
      lineOverflow_ = true;
    }
  }
}

// For refusals and errors: on a control connection it also marks the reply as failed, which
// answer() does not.
void ConsoleLoop::reply(const char* text) {
  if (replyTo_ != nullptr) {
    replyTo_->markFailed();
  }
  answer(text, strlen(text));
}

void ConsoleLoop::answer(const char* text, size_t length) {
  if (replyTo_ != nullptr) {
    replyTo_->append(text, length);
  } else {
    output_.write(text, length);
  }
}

// The reply belongs to the caller, so the pointer is cleared as soon as the line has run; output
// after that goes to the console again.
void ConsoleLoop::runControlLine(const char* line, size_t length, ControlReply& reply) {
  replyTo_ = &reply;
  executeLine(line, length);
  replyTo_ = nullptr;
}

void ConsoleLoop::executeLine(const char* line, size_t length) {
  // Comparing the pointers tells the console's own buffer from a control line. A control line may
  // arrive while half a console line is waiting, and must neither inherit its overflow nor clear
  // it. The reset below leaves the bytes in line_ in place, so they can still be parsed and
  // echoed.
  const bool overflow = lineOverflow_ && line == line_;
  if (line == line_) {
    lineLength_ = 0;
    lineOverflow_ = false;
  }
  const OperatorCommand command = overflow ? OperatorCommand::Unknown : parseOperatorCommand(line, length);
  switch (command) {
    case OperatorCommand::None:
      return;
    case OperatorCommand::Start:
      if (!runCommand(*server_, StartServer)) {
        reply("start: no worker thread could be started; try again\n");
      }
      return;
    case OperatorCommand::Stop:
      // Noted before the command is handed to a worker, so that the note is there before the stop
      // takes effect.
      sessionEvents_.noteStopAsked();
      if (!runCommand(*server_, StopServer)) {
        reply("stop: no worker thread could be started; try again\n");
      }
      // Comes after the stop is handed over; released first, a paused multicast could go on before
      // the stop was asked for.
      releasePause(*server_);
      return;
    case OperatorCommand::Multicast:
      if (!runCommand(*server_, StartMulticast)) {
        reply("multicast: no worker thread could be started; try again\n");
      }
      return;
    case OperatorCommand::StopMulticast:
      sessionEvents_.noteStopAsked();
      if (!runCommand(*server_, StopMulticast)) {
        reply("stop-multicast: no worker thread could be started; try again\n");
      }
      releasePause(*server_);
      return;
    case OperatorCommand::Pause:
      pause();
      return;
    case OperatorCommand::Resume:
      resume();
      return;
    case OperatorCommand::Clients:
      // Applies events posted since the pass began, so that the reply includes them.
      drainClientEvents();
      writeClients(newClientsReport, "clients: out of memory; try again\n");
      return;
    case OperatorCommand::ClientsJson:
      drainClientEvents();
      writeClients(newClientsJson, "clients --json: out of memory; try again\n");
      return;
    case OperatorCommand::Status:
      drainClientEvents();
      writeStatus();
      return;
    case OperatorCommand::Quit:
      requestExit(0);
      return;
    case OperatorCommand::Unknown:
      break;
  }
  char echo[EchoLimit + 1];
  size_t echoed = 0;
  for (size_t index = 0; index < length && echoed < EchoLimit; ++index) {
    const auto character = static_cast<unsigned char>(line[index]);
    // Control bytes and everything outside ASCII become "?", so that an echoed line cannot steer
    // the terminal: a tab between "a" and "b" shows as "a?b".
    echo[echoed++] = character >= 0x20 && character < 0x7F ? static_cast<char>(character) : '?';
  }
  echo[echoed] = 0;
  char message[EchoLimit + 160];
  // The dots show that something was left out: a line of 45 characters is echoed as its first 40
  // and "...".
  snprintf(message, sizeof message, "unknown command \"%s%s\"; the commands are %s\n", echo,
           overflow || length > echoed ? "..." : "", CommandList);
  reply(message);
}

// The report function gives a new block, which is released here, or null, which is answered as a
// failure.
void ConsoleLoop::writeClients(char* (*report)(const ClientRoster&, size_t*), const char* outOfMemory) {
  size_t length = 0;
  char* text = report(roster_, &length);
  if (text == nullptr) {
    reply(outOfMemory);
    return;
  }
  answer(text, length);
  release(text);
}

void ConsoleLoop::writeStatus() {
  // The total is known once the set was scanned; a look at a set not scanned yet scans it and
  // leaves the stream where it stood.
  const MulticastProgress progress = server_->progressSnapshot(ProgressScan::ScanKeepingPosition);
  // Read once, so that the running flag and the position in the reply agree even if the multicast
  // ends meanwhile.
  const bool running = server_->isMulticastRunning();
  char digest[Sha256HexCapacity];
  const bool digestKnown = server_->imageDigestText(digest);
  const SessionSettingsView settings = server_->settingsView();
  // Holds pointers to the digest buffer above, which must therefore live until newStatusLine has
  // built the line.
  const StatusFigures figures{server_->isSessionRunning(),
                              running,
                              server_->isPaused(),
                              settings.sessionName,
                              settings.tcpPort,
                              roster_.count(),
                              progress.readyCount,
                              running ? progress.position : 0,
                              progress.total,
                              progress_ != nullptr ? progress_->currentRate() : 0,
                              digestKnown ? digest : nullptr};
  size_t length = 0;
  char* line = newStatusLine(figures, &length);
  if (line == nullptr) {
    reply("status: out of memory; try again\n");
    return;
  }
  answer(line, length);
  release(line);
}

void ConsoleLoop::pause() {
  // Asked first so that the two refusals can be told apart; a pause that works gives no reply.
  if (server_->isPaused()) {
    reply("pause: the multicast is already paused\n");
  } else if (!server_->pause()) {
    reply("pause: no multicast is running\n");
  }
}

void ConsoleLoop::resume() {
  if (!server_->isPaused()) {
    reply("resume: the multicast is not paused\n");
    return;
  }
  releasePause(*server_);
}

void ConsoleLoop::shutDown() {
  if (server_ == nullptr) {
    return;
  }
  // Commands still in flight finish first, so that none of them restarts what is stopped here.
  waitForCommands();
  sessionEvents_.noteStopAsked();
  // Called directly, not through a worker as the operator's commands are, so that run() does not
  // return with the stops still waiting for a thread. The multicast goes first, then any pause is
  // released, and the session is stopped last.
  server_->executeCommand(StopMulticast);
  releasePause(*server_);
  server_->executeCommand(StopServer);
}

}  // namespace brantis
