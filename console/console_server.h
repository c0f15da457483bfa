// The server object of the headless program: it reports the server's state changes as the
// window does, by the log texts 130 to 135, and as events; shows the progress of a running
// multicast, logs each ready client that leaves it and its verdict; and ends the program through the console
// loop when a multicast with a negative Auto Start is done.
#pragma once

#include <atomic>
#include <cstdint>

#include "console/progress_display.h"
#include "server/log.h"
#include "session/multicast_server.h"
#include "ui/multicast_status.h"

namespace brantis {

class ConsoleLoop;
class SessionEvents;

class ConsoleServer final : public MulticastServer, public ServerObserver {
 public:
  // The progress status line goes to standard error when that is a terminal; otherwise
  // progress is logged. Events go to the loop's session events.
  explicit ConsoleServer(ConsoleLoop& loop);
  // The server's threads call the notifications below: the server is shut down, and the client
  // events it left are applied, before this object stops being a ConsoleServer.
  ~ConsoleServer() override;

  // Runs on the reporting thread; logs, reports the event, and starts or stops the progress
  // display, none of which waits for the console loop.
  void onStateChange(int32_t code) override;
  // Runs on the multicast thread once it has finished.
  void onMulticastDone() override;
  // Runs on the multicast thread: logs the ready client that left, with where the stream was.
  void onReadyClientLeft(const Departure& departure) override;
  // Runs on the session thread: the reason goes to standard error, and a server that has not
  // served yet (the start at launch) ends the program with ExitStartRefused.
  void onStartRefused(const char16_t* reason) override;
  // Runs on the manifest's thread: reports the image digest as an event.
  void onImageDigest(const ManifestSummary& summary) override;
  // On the logging thread: the output writer queues the line.
  void onLogLine(const char16_t* line) override;
  // On the posting thread: the loop queues a copy of the snapshot and wakes to take it.
  void onClientEvent(const ClientSnapshot& snapshot) override;

 private:
  void reportSessionStarted();
  void reportMulticastStarted();
  // Reports the end as an event and words its verdict for the log (empty when the multicast
  // was never set up).
  // Gives the level of the verdict's log line.
  LogLevel reportMulticastEnded(char16_t (&verdict)[VerdictCapacity]);

  ConsoleLoop& loop_;
  SessionEvents& events_;
  std::atomic<bool> served_{false};
  ProgressDisplay progress_;
  // The multicast thread's own: when the running multicast started, in counter ticks (0: it
  // has not started).
  uint64_t multicastStart_ = 0;
};

}  // namespace brantis
