// The headless server's progress display while a multicast runs. It takes the figures of the
// shared progress sampler (once a second): on a terminal it redraws one status line (per cent,
// rate, ready clients, time left), otherwise it logs a progress line every ten seconds. Each
// sample is also a progress event, while events are wanted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/progress_sampler.h"

namespace brantis {

class MulticastServer;
class SessionEvents;

// Whole seconds until the end of the image at the given rate; -1 when the rate is 0.
int64_t progressSecondsLeft(const ProgressFigures& figures);

// The terminal's status line, without a line end. Returns the length written (the text is
// cut to fit and always terminated; capacity must be at least 1).
size_t formatProgressStatus(char* out, size_t capacity, const ProgressFigures& figures);

// The message of the ten-second log line, without the log's time stamp and line end.
size_t formatProgressLogText(char* out, size_t capacity, const ProgressFigures& figures);

class ProgressDisplay : private ProgressReceiver {
 public:
  static constexpr uint32_t LogIntervalSeconds = 10;

  // statusDescriptor: where the status line is redrawn (a terminal, not owned), or -1 for
  // log lines instead. events: where each sample goes as a progress event, or null.
  ProgressDisplay(MulticastServer& server, int statusDescriptor, SessionEvents* events = nullptr);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // At the start of a multicast (notification 3): a worker of an earlier multicast is stopped
  // first. False when no worker could be started; the multicast then runs without a display.
  bool start();
  // At the end of a multicast (notification 4), and on destruction. Returns once the worker
  // has ended; it wakes the worker, so it takes at most one sample's work.
  void stop() { sampler_.stop(); }

  // The recent rate of the running multicast in bytes a second; 0 while none runs. Any thread.
  uint64_t currentRate() const { return sampler_.currentRate(); }

 private:
  void takeProgress(const ProgressFigures& figures) override;
  void progressEnded() override;
  void drawStatus(const ProgressFigures& figures);
  void writeIfReady(const char* bytes, size_t length);

  const int statusDescriptor_;
  SessionEvents* const events_;
  // The sampler's thread only, set by start() before the worker exists.
  uint64_t lastLogTime_ = 0;
  ServerProgressSource source_;
  ProgressSampler sampler_;
};

}  // namespace brantis
