#include "session/progress_sampler.h"

#include "platform/clock.h"
#include "session/multicast_server.h"

namespace brantis {

uint32_t progressPercent(uint64_t position, uint64_t total) {
  if (total == 0) {
    return 0;
  }
  if (position >= total) {
    return 100;
  }
  return static_cast<uint32_t>(static_cast<double>(position) / static_cast<double>(total) * 100.0);
}

MulticastProgress ServerProgressSource::progressSnapshot(ProgressScan scan) {
  return server_.progressSnapshot(scan);
}

bool ServerProgressSource::isMulticastRunning() { return server_.isMulticastRunning(); }

uint64_t ProgressSource::sampleTime() { return readCounter(); }

ProgressSampler::ProgressSampler(ProgressSource& source, ProgressReceiver& receiver,
                                 const SamplerSettings& settings)
    : source_(source), receiver_(receiver), settings_(settings) {}

ProgressSampler::~ProgressSampler() { stop(); }

bool ProgressSampler::start() {
  stop();
  // Without its event the worker could neither pace itself nor be stopped.
  if (!wake_.isValid()) {
    return false;
  }
  sampleCount_ = 0;
  newestSample_ = 0;
  samplesPass_ = 0;
  recastsKnown_ = false;
  return thread_.start(entry, this);
}

void ProgressSampler::stop() {
  // The stop bit ends the wait at once; a worker of an earlier multicast would otherwise run
  // on as long as the next multicast does.
  thread_.stop([this] { wake_.signal(StopBit); }, [this] { wake_.drain(); });
  currentRate_.store(0);
}

void ProgressSampler::entry(void* owner) { static_cast<ProgressSampler*>(owner)->run(); }

void ProgressSampler::run() {
  thread_.waitUntilStarted(1);
  const uint64_t total = source_.progressSnapshot(settings_.totalScan).total;
  for (;;) {
    if (settings_.end == SamplingEnd::WithTheMulticast && !source_.isMulticastRunning()) {
      break;
    }
    const MulticastProgress snapshot = source_.progressSnapshot(ProgressScan::None);
    const Sample now{snapshot.position, source_.sampleTime()};
    const ProgressFigures figures{
        now.position,    total,         recentRate(now, snapshot),     snapshot.readyCount,
        snapshot.paused, snapshot.pass, recastRate(now.time, snapshot)};
    currentRate_.store(figures.bytesPerSecond);
    receiver_.takeProgress(figures);
    if (isStopRequest(wake_.wait(settings_.intervalMs))) {
      break;
    }
  }
  receiver_.progressEnded();
  thread_.markFinished();
}

uint64_t ProgressSampler::recentRate(const Sample& now, const MulticastProgress& snapshot) {
  // A new pass may start below the last position: the rate starts over from there, and is the
  // pass's own (a repair's rate is not the first pass's). A paused sample ends the window: the
  // rate after the resume starts from the first sample that found the multicast running.
  if (sampleCount_ != 0 &&
      (now.position < samples_[newestSample_].position || snapshot.pass.number != samplesPass_)) {
    sampleCount_ = 0;
  }
  samplesPass_ = snapshot.pass.number;
  if (snapshot.paused) {
    sampleCount_ = 0;
    return 0;
  }
  newestSample_ = sampleCount_ == 0 ? 0 : (newestSample_ + 1) % RateSamples;
  samples_[newestSample_] = now;
  if (sampleCount_ < RateSamples) {
    ++sampleCount_;
  }
  const Sample& oldest = samples_[(newestSample_ + RateSamples + 1 - sampleCount_) % RateSamples];
  if (now.time <= oldest.time) {
    return 0;
  }
  const double seconds = static_cast<double>(now.time - oldest.time) / static_cast<double>(CounterFrequency);
  const double rate = static_cast<double>(now.position - oldest.position) / seconds;
  // Converting a double beyond the range is undefined; no real rate comes near it.
  return rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

uint64_t ProgressSampler::recastRate(uint64_t time, const MulticastProgress& snapshot) {
  const Sample last = lastRecasts_;
  const bool known = recastsKnown_ && !snapshot.paused;
  lastRecasts_ = Sample{snapshot.pass.recastsSent, time};
  recastsKnown_ = !snapshot.paused;
  if (!known || time <= last.time || snapshot.pass.recastsSent < last.position) {
    return 0;
  }
  const double seconds = static_cast<double>(time - last.time) / static_cast<double>(CounterFrequency);
  return static_cast<uint64_t>(static_cast<double>(snapshot.pass.recastsSent - last.position) / seconds);
}

}  // namespace brantis
