// The progress worker of a multicast: once a second it reads how far the image stream has
// come and hands the percentage to its view; when the multicast is over it tells the view
// and ends by itself. One worker per multicast, restarted when a multicast starts.
#pragma once

#include <cstdint>

#include "server/event_flags.h"
#include "server/thread_control.h"

namespace brantis {

class MulticastServer;

// Where the worker's figures go. Called on the worker's thread; must not wait for the window.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void showProgress(uint32_t percent) = 0;
  virtual void endProgress() = 0;
};

// position / total in whole per cent, truncated, at most 100; 0 for an empty image.
uint32_t progressPercentOf(uint64_t position, uint64_t total);

class ProgressWorker {
 public:
  static constexpr uint32_t IntervalMs = 1000;

  ProgressWorker(MulticastServer& server, ProgressView& view);
  ~ProgressWorker();
  ProgressWorker(const ProgressWorker&) = delete;
  ProgressWorker& operator=(const ProgressWorker&) = delete;

  // Stops the worker of an earlier multicast, then starts one for the multicast that runs
  // now. False when no thread could be started (the multicast then shows no progress).
  bool restart();
  // Returns once the worker has ended; it is woken, so this takes at most one sample's work.
  void stop();

  ThreadControl progressThread;

 private:
  static void entry(void* owner);
  void run();

  MulticastServer& server_;
  ProgressView& view_;
  EventFlags wake_;
};

}  // namespace brantis
