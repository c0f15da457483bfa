// A stand-in for the server as a progress sampler sees it: scripted snapshots, and a multicast
// that runs for a given number of looks, for the tests of the sampler and of its front-ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "session/progress_sampler.h"

namespace brantis {

// Hands out the scripted snapshots one by one (the last one again once they run out) and
// says the multicast runs for the first `runningLooks` looks. Given times (counter ticks, one
// for each snapshot), the samples are taken at those times instead of the clock's.
class ScriptedSource : public ProgressSource {
 public:
  ScriptedSource(std::vector<MulticastProgress> script, int runningLooks, std::vector<uint64_t> times = {})
      : script_(std::move(script)), runningLooks_(runningLooks), times_(std::move(times)) {}

  MulticastProgress progressSnapshot(ProgressScan scan) override {
    std::lock_guard<std::mutex> hold(lock_);
    scans_.push_back(scan);
    if (scan != ProgressScan::None) {
      return MulticastProgress{0, total_, 0, false, {}};
    }
    const size_t index = next_ < script_.size() ? next_++ : script_.size() - 1;
    return script_[index];
  }

  uint64_t sampleTime() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (times_.empty()) {
      return ProgressSource::sampleTime();
    }
    const size_t index = nextTime_ < times_.size() ? nextTime_++ : times_.size() - 1;
    return times_[index];
  }

  bool isMulticastRunning() override {
    std::lock_guard<std::mutex> hold(lock_);
    return looks_++ < runningLooks_;
  }

  std::vector<ProgressScan> scans() {
    std::lock_guard<std::mutex> hold(lock_);
    return scans_;
  }

  static constexpr uint64_t total_ = 1000;

 private:
  // Taken by the sampler's thread in each call, and by the test to read what it asked.
  std::mutex lock_;
  std::vector<MulticastProgress> script_;
  int runningLooks_;
  size_t next_ = 0;
  int looks_ = 0;
  std::vector<uint64_t> times_;
  size_t nextTime_ = 0;
  std::vector<ProgressScan> scans_;
};

}  // namespace brantis
