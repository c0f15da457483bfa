// The headless server's own thread: it stands where the window would. It takes the messages
// the core posts (client events, port changes), keeps the client list from the events and
// reports them as events, reads the operator's commands (from standard input and from the
// control socket, with the same code), reacts to SIGINT and SIGTERM, and on the way out stops
// the multicast and the server. Posting to it never blocks the posting thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "console/control_socket.h"
#include "console/event_stream.h"
#include "console/session_events.h"
#include "server/client_event_queue.h"
#include "support/grow_array.h"
#include "ui/client_roster.h"

namespace brantis {

class MulticastServer;
class OutputWriter;
class ProgressDisplay;

// Exit statuses of the headless server beyond those of start-up (0, 2 and 71).
constexpr int ExitMulticastIncomplete = 1;  // a negative Auto Start, and the multicast failed
constexpr int ExitNoImageName = 64;         // no image file name was given
constexpr int ExitStartRefused = 65;        // the start checks refused the settings or the image

class ConsoleLoop final : public ControlCommands {
 public:
  explicit ConsoleLoop(OutputWriter& output);
  ~ConsoleLoop();
  ConsoleLoop(const ConsoleLoop&) = delete;
  ConsoleLoop& operator=(const ConsoleLoop&) = delete;

  // Creates the wake-up descriptor. False when the system refused.
  bool open();
  void attach(MulticastServer& server) { server_ = &server; }
  // The display whose rate the `status` command shows; null for none.
  void attachProgress(const ProgressDisplay* progress) { progress_ = progress; }
  // The control socket whose connections run() serves; null for none.
  void attachControl(ControlSocket* control) { control_ = control; }

  // The session's events and the stream they go out on (its sinks are added before the
  // server starts).
  EventStream& events() { return eventStream_; }
  SessionEvents& sessionEvents() { return sessionEvents_; }

  // Where the log's lines and the replies are written.
  OutputWriter& output() { return output_; }

  // Queues a copy of a client event's snapshot and wakes the loop to take it (the event is
  // lost when memory ran out). Any thread.
  void noteClientEvent(const ClientSnapshot& snapshot);

  // Ends run() with this status; the first request wins. Any thread.
  void requestExit(int status);

  // Ends run() with this status once no client that took part in the multicast (became
  // ready) is connected any more, or after ClientDrainLimitMs at the latest: after a complete
  // multicast, clients that missed data fetch it over their connection, and the server must
  // not vanish under them. Connections that never became ready are not waited for. An exit
  // requested meanwhile (quit, a signal) still ends run() at once. Any thread.
  void requestExitWhenClientsLeft(int status);
  static constexpr uint32_t ClientDrainLimitMs = 60000;

  // Serves until `quit`, a signal read from signalDescriptor (-1: none) or requestExit; then
  // stops the multicast and the server and returns the exit status. End of input on
  // inputDescriptor (-1: none) only stops the reading of commands.
  int run(int inputDescriptor, int signalDescriptor);

  // One operator command line, without its line end.
  void executeLine(const char* line, size_t length);
  // The same, with what the command says gathered into reply instead of written out.
  void runControlLine(const char* line, size_t length, ControlReply& reply) override;

  // Applies every client event queued so far. The loop's thread, or the server's owner once
  // the server is shut down.
  void drainClientEvents();

 private:
  void wake();
  void readInput(int descriptor, bool* open);
  // An error line of a command.
  void reply(const char* text);
  // What a command answers with.
  void answer(const char* text, size_t length);
  int32_t drainStep();
  void noteParticipant(uint32_t code, uint64_t clientId);
  uint32_t participantsConnected() const;
  // The client list as the report function words it.
  void writeClients(char* (*report)(const ClientRoster&, size_t*), const char* outOfMemory);
  void writeStatus();
  void pause();
  void resume();
  void shutDown();

  OutputWriter& output_;
  MulticastServer* server_ = nullptr;
  const ProgressDisplay* progress_ = nullptr;
  ControlSocket* control_ = nullptr;
  // The loop's thread only: where the running command's words go; null: the output.
  ControlReply* replyTo_ = nullptr;
  // Declared before what reports through them, so that they outlive it.
  EventStream eventStream_;
  SessionEvents sessionEvents_{eventStream_};
  int wakeDescriptor_ = -1;
  // The client events heard and not applied yet, oldest first.
  ClientEventQueue clientEvents_;

  // Set by the first post after the loop last read the wake-up descriptor, which it clears:
  // later posts find the loop already woken and write nothing.
  std::atomic<bool> wakePending_{false};
  std::atomic<int> exitStatus_{-1};
  std::atomic<int> drainStatus_{-1};
  // The loop's thread only: when the drain began, in counter ticks; 0 before.
  uint64_t drainStart_ = 0;
  ClientRoster roster_;
  // The loop's thread only: the clients that became ready, while connected. When one could
  // not be noted, every connected client counts as one.
  GrowArray<uint64_t> participants_{32};
  bool participantsIncomplete_ = false;

  static constexpr size_t LineCapacity = 1024;
  char line_[LineCapacity];
  size_t lineLength_ = 0;
  bool lineOverflow_ = false;
};

}  // namespace brantis
