// The progress worker of a multicast: it takes the shared progress sampler's figures (once a
// second) and hands them to its view, for the bar, the title and the status line; when the
// multicast is over it tells the view and ends by itself. One worker per multicast, restarted
// when a multicast starts.
#pragma once

#include <cstdint>

#include "session/progress_sampler.h"

namespace brantis {

class MulticastServer;

// Where the worker's figures go. Called on the worker's thread; must not wait for the window.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void showProgress(const ProgressFigures& figures) = 0;
  virtual void endProgress() = 0;
};

class ProgressWorker : private ProgressReceiver {
 public:
  ProgressWorker(MulticastServer& server, ProgressView& view);
  ~ProgressWorker() override;
  ProgressWorker(const ProgressWorker&) = delete;
  ProgressWorker& operator=(const ProgressWorker&) = delete;

  // Stops the worker of an earlier multicast, then starts one for the multicast that runs
  // now. False when no thread could be started (the multicast then shows no progress).
  bool restart() { return sampler_.start(); }
  // Returns once the worker has ended; it is woken, so this takes at most one sample's work.
  void stop() { sampler_.stop(); }

 private:
  void takeProgress(const ProgressFigures& figures) override;
  void progressEnded() override;

  ProgressView& view_;
  ServerProgressSource source_;
  ProgressSampler sampler_;
};

}  // namespace brantis
