// The headless server's progress display while a multicast runs. A worker samples the image
// stream's position once a second; on a terminal it redraws one status line (per cent, rate,
// ready clients, time left), otherwise it logs a progress line every ten seconds. Each sample
// is also a progress event, while events are wanted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "server/event_flags.h"
#include "server/thread_control.h"

namespace brantis {

class MulticastServer;
class SessionEvents;

// One sample of the multicast's progress, as both line texts show it.
struct ProgressFigures {
  uint64_t position;        // the image stream's position
  uint64_t total;           // the image's size
  uint64_t bytesPerSecond;  // recent rate; 0 when nothing moved
  uint32_t readyClients;
  bool paused;
};

// position / total in whole per cent, truncated and at most 100; 0 for an empty image.
uint32_t progressPercent(uint64_t position, uint64_t total);

// Whole seconds until the end of the image at the given rate; -1 when the rate is 0.
int64_t progressSecondsLeft(const ProgressFigures& figures);

// The terminal's status line, without a line end. Returns the length written (the text is
// cut to fit and always terminated; capacity must be at least 1).
size_t formatProgressStatus(char* out, size_t capacity, const ProgressFigures& figures);

// The message of the ten-second log line, without the log's time stamp and line end.
size_t formatProgressLogText(char* out, size_t capacity, const ProgressFigures& figures);

class ProgressDisplay {
 public:
  static constexpr uint32_t SampleIntervalMs = 1000;
  static constexpr uint32_t LogIntervalSeconds = 10;
  // Samples over which the rate is taken: the last ten seconds.
  static constexpr uint32_t RateSamples = 11;

  // statusDescriptor: where the status line is redrawn (a terminal, not owned), or -1 for
  // log lines instead. events: where each sample goes as a progress event, or null.
  ProgressDisplay(MulticastServer& server, int statusDescriptor, SessionEvents* events = nullptr);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // At the start of a multicast (notification 3): a worker of an earlier multicast is stopped
  // first. False when no worker could be started; the multicast then runs without a display.
  bool start();
  // At the end of a multicast (notification 4), and on destruction. Returns once the worker
  // has ended; it wakes the worker, so it takes at most one sample's work.
  void stop();

  // The recent rate of the running multicast in bytes a second; 0 while none runs. Any thread.
  uint64_t currentRate() const { return currentRate_.load(); }

 private:
  struct Sample {
    uint64_t position;
    uint64_t time;
  };

  static void threadEntry(void* owner);
  void progressLoop();
  uint64_t recentRate(const Sample& now);
  void drawStatus(const ProgressFigures& figures);
  void clearStatus();
  void writeIfReady(const char* bytes, size_t length);

  MulticastServer& server_;
  const int statusDescriptor_;
  SessionEvents* const events_;
  std::atomic<uint64_t> currentRate_{0};
  ThreadControl thread_;
  EventFlags wake_;

  // Worker thread only.
  Sample samples_[RateSamples] = {};
  uint32_t sampleCount_ = 0;
  uint32_t newestSample_ = 0;
};

}  // namespace brantis
