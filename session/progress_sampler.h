// The progress of a running multicast for a front-end: a worker of its own samples the server
// at an interval (once a second) and hands each sample's figures to a receiver, the window's
// bar and title or the headless server's status line, log lines and events alike.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/event_flags.h"
#include "server/thread_control.h"
#include "session/front_end_surface.h"

namespace brantis {

class MulticastServer;

// position / total in whole per cent, truncated and at most 100; 0 for an empty image.
uint32_t progressPercent(uint64_t position, uint64_t total);

// One sample of the multicast's progress.
struct ProgressFigures {
  uint64_t position;        // the image stream's position
  uint64_t total;           // the image's size
  uint64_t bytesPerSecond;  // recent rate; 0 when nothing moved
  uint32_t readyClients;
  bool paused;
  PassProgress pass{};
  uint64_t recastsPerSecond = 0;  // recast datagrams a second over the last interval

  uint32_t percent() const { return progressPercent(position, total); }
};

// Where the samples come from: the server, or a test's stand-in.
class ProgressSource {
 public:
  virtual ~ProgressSource() = default;
  virtual MulticastProgress progressSnapshot(ProgressScan scan) = 0;
  virtual bool isMulticastRunning() = 0;
  // When a snapshot is taken, in counter ticks: the clock, or a test's script.
  virtual uint64_t sampleTime();
};

class ServerProgressSource final : public ProgressSource {
 public:
  explicit ServerProgressSource(MulticastServer& server) : server_(server) {}
  MulticastProgress progressSnapshot(ProgressScan scan) override;
  bool isMulticastRunning() override;

 private:
  MulticastServer& server_;
};

// Where the figures go, on the sampler's thread. Neither call may wait for a front-end: the
// multicast thread waits for the sampler to end at the end of a multicast.
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  virtual void takeProgress(const ProgressFigures& figures) = 0;
  // The worker's last call, once it has stopped sampling.
  virtual void progressEnded() = 0;
};

// What ends a worker besides stop(): only the stop, or also the end of the multicast, looked
// at before every sample.
enum class SamplingEnd { AtStop, WithTheMulticast };

struct SamplerSettings {
  // How the image's size is read at the worker's start (the stream may be moved or not).
  ProgressScan totalScan;
  SamplingEnd end;
  uint32_t intervalMs = 1000;
};

class ProgressSampler {
 public:
  // Samples over which the rate is taken: the last ten intervals of the pass being sent, since
  // the multicast was last resumed (the seconds of a pause would count as a standstill).
  static constexpr uint32_t RateSamples = 11;

  ProgressSampler(ProgressSource& source, ProgressReceiver& receiver, const SamplerSettings& settings);
  ~ProgressSampler();
  ProgressSampler(const ProgressSampler&) = delete;
  ProgressSampler& operator=(const ProgressSampler&) = delete;

  // Stops the worker of an earlier multicast, then starts one for the multicast that runs now.
  // False when no worker could be started (the multicast then shows no progress).
  bool start();
  // Returns once the worker has ended; it is woken, so this takes at most one sample's work.
  void stop();

  // The rate of the latest sample in bytes a second; 0 while no worker runs. Any thread.
  uint64_t currentRate() const { return currentRate_.load(); }

 private:
  struct Sample {
    uint64_t position;
    uint64_t time;
  };

  static void entry(void* owner);
  void run();
  uint64_t recentRate(const Sample& now, const MulticastProgress& snapshot);
  // Over the last interval only: while recasts go out the position jumps between the listed
  // positions, and every fall would start the byte rate's window over.
  uint64_t recastRate(uint64_t time, const MulticastProgress& snapshot);

  ProgressSource& source_;
  ProgressReceiver& receiver_;
  const SamplerSettings settings_;
  std::atomic<uint64_t> currentRate_{0};
  ThreadControl thread_;
  EventFlags wake_;

  // The worker's own; reset by start() before the worker exists.
  Sample samples_[RateSamples] = {};
  uint32_t sampleCount_ = 0;
  uint32_t newestSample_ = 0;
  uint32_t samplesPass_ = 0;
  Sample lastRecasts_ = {};  // the recasts sent (as its position) at the last running sample
  bool recastsKnown_ = false;
};

}  // namespace brantis
