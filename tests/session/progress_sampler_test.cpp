// The shared progress sampler against a stand-in source: the figures it hands over (the size
// read once, with the front-end's scan, then position, rate, ready count and pause from each
// snapshot, with the pass and its repairs), the rate of the pass since the last resume, and
// how it ends: with the multicast, or only at the stop, the receiver told once.
#include "session/progress_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "session/scripted_progress_source.h"

namespace brantis {
namespace {

constexpr uint32_t IntervalMs = 5;
constexpr int MaxLooks = 1000;  // of 5 ms each: five seconds at the most

class RecordingReceiver : public ProgressReceiver {
 public:
  void takeProgress(const ProgressFigures& figures) override {
    std::lock_guard<std::mutex> hold(lock_);
    figures_.push_back(figures);
  }
  void progressEnded() override { ended_.fetch_add(1); }

  std::vector<ProgressFigures> figures() {
    std::lock_guard<std::mutex> hold(lock_);
    return figures_;
  }
  size_t count() { return figures().size(); }
  uint32_t ended() const { return ended_.load(); }

  // Waits, boundedly, until the condition holds; false when it never did.
  template <typename Condition>
  bool awaitThat(Condition condition) {
    for (int look = 0; look < MaxLooks; ++look) {
      if (condition()) {
        return true;
      }
      sleepMilliseconds(IntervalMs);
    }
    return condition();
  }

 private:
  // Taken by the sampler's thread for each sample and by the test to read them.
  std::mutex lock_;
  std::vector<ProgressFigures> figures_;
  std::atomic<uint32_t> ended_{0};
};

TEST(ProgressSampler, HandsOverEachSnapshotAndEndsWithTheMulticast) {
  const PassProgress repair{2, 300, 1000, true, 4, 1};
  ScriptedSource source({{100, 0, 2, false, {}}, {400, 0, 3, false, {}}, {900, 0, 3, true, repair}}, 3);
  RecordingReceiver receiver;
  ProgressSampler sampler(source, receiver,
                          SamplerSettings{ProgressScan::Scan, SamplingEnd::WithTheMulticast, IntervalMs});
  ASSERT_TRUE(sampler.start());
  ASSERT_TRUE(receiver.awaitThat([&] { return receiver.ended() != 0; })) << "the worker ends by itself";
  const std::vector<ProgressFigures> figures = receiver.figures();
  ASSERT_EQ(figures.size(), 3u) << "one sample for each look that found the multicast running";
  const uint64_t positions[] = {100, 400, 900};
  const uint32_t ready[] = {2, 3, 3};
  const bool paused[] = {false, false, true};
  for (size_t index = 0; index < figures.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(figures[index].position, positions[index]);
    EXPECT_EQ(figures[index].total, ScriptedSource::total_) << "the size read at the start";
    EXPECT_EQ(figures[index].percent(), positions[index] / 10);
    EXPECT_EQ(figures[index].readyClients, ready[index]);
    EXPECT_EQ(figures[index].paused, paused[index]);
  }
  EXPECT_EQ(figures[0].bytesPerSecond, 0u) << "one sample tells no rate";
  EXPECT_GT(figures[1].bytesPerSecond, 0u);
  EXPECT_EQ(figures[2].bytesPerSecond, 0u) << "a paused sample tells no rate";
  const PassProgress& handed = figures[2].pass;
  EXPECT_EQ(handed.number, 2u);
  EXPECT_EQ(handed.start, 300u);
  EXPECT_EQ(handed.end, 1000u);
  EXPECT_TRUE(handed.repair);
  EXPECT_EQ(handed.recastsListed, 4u);
  EXPECT_EQ(handed.recastWaiters, 1u);
  const std::vector<ProgressScan> scans = source.scans();
  ASSERT_EQ(scans.size(), 4u);
  EXPECT_EQ(scans[0], ProgressScan::Scan) << "the size is read once, with the front-end's scan";
  for (size_t index = 1; index < scans.size(); ++index) {
    EXPECT_EQ(scans[index], ProgressScan::None);
  }
  sampler.stop();
  EXPECT_EQ(receiver.ended(), 1u);
  EXPECT_EQ(sampler.currentRate(), 0u) << "no rate once the worker has ended";
}

TEST(ProgressSampler, WithoutAMulticastEndsAtOnceOrSamplesUntilTheStop) {
  struct Case {
    const char* name;
    SamplingEnd end;
    bool samples;
  };
  const Case cases[] = {
      {"with the multicast", SamplingEnd::WithTheMulticast, false},
      {"at the stop", SamplingEnd::AtStop, true},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    ScriptedSource source({{500, 0, 1, false, {}}}, 0);
    RecordingReceiver receiver;
    ProgressSampler sampler(source, receiver,
                            SamplerSettings{ProgressScan::ScanKeepingPosition, entry.end, IntervalMs});
    ASSERT_TRUE(sampler.start());
    if (entry.samples) {
      ASSERT_TRUE(receiver.awaitThat([&] { return receiver.count() >= 3; }));
      EXPECT_EQ(receiver.ended(), 0u) << "only the stop ends it";
    } else {
      ASSERT_TRUE(receiver.awaitThat([&] { return receiver.ended() != 0; }));
      EXPECT_EQ(receiver.count(), 0u);
    }
    sampler.stop();
    EXPECT_EQ(receiver.ended(), 1u);
    EXPECT_EQ(source.scans().front(), ProgressScan::ScanKeepingPosition);
  }
}

TEST(ProgressSampler, TheRateStartsOverWhenANewPassStartsBelow) {
  ScriptedSource source({{100, 0, 1, false, {}}, {600, 0, 1, false, {}}, {50, 0, 1, false, {}}}, 3);
  RecordingReceiver receiver;
  ProgressSampler sampler(source, receiver,
                          SamplerSettings{ProgressScan::Scan, SamplingEnd::WithTheMulticast, IntervalMs});
  ASSERT_TRUE(sampler.start());
  ASSERT_TRUE(receiver.awaitThat([&] { return receiver.ended() != 0; }));
  const std::vector<ProgressFigures> figures = receiver.figures();
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_GT(figures[1].bytesPerSecond, 0u);
  EXPECT_EQ(figures[2].bytesPerSecond, 0u) << "a lower position starts a new pass, not a negative rate";
}

// Samples a second apart (in scripted time): the figures of each.
std::vector<ProgressFigures> figuresOf(const std::vector<MulticastProgress>& script) {
  std::vector<uint64_t> times;
  for (size_t second = 0; second < script.size(); ++second) {
    times.push_back(second * CounterFrequency);
  }
  ScriptedSource source(script, static_cast<int>(script.size()), times);
  RecordingReceiver receiver;
  ProgressSampler sampler(source, receiver,
                          SamplerSettings{ProgressScan::Scan, SamplingEnd::WithTheMulticast, IntervalMs});
  if (!sampler.start() || !receiver.awaitThat([&] { return receiver.ended() != 0; })) {
    return {};
  }
  return receiver.figures();
}

// The rate of each sample a second apart, in bytes or in recast datagrams a second.
std::vector<uint64_t> ratesOf(const std::vector<MulticastProgress>& script, bool recasts) {
  std::vector<uint64_t> rates;
  for (const ProgressFigures& figures : figuresOf(script)) {
    rates.push_back(recasts ? figures.recastsPerSecond : figures.bytesPerSecond);
  }
  return rates;
}

TEST(ProgressSampler, TheRateAfterAResumeOrInANewPassLeavesOutWhatCameBefore) {
  const PassProgress first{1, 0, 1000, false, 0, 0};
  const PassProgress repair{2, 500, 1000, true, 0, 0};
  struct Case {
    const char* name;
    std::vector<MulticastProgress> script;
    std::vector<uint64_t> rates;
    bool recasts = false;
  };
  std::vector<MulticastProgress> paused = {
      {0, 0, 1, false, first}, {100, 0, 1, false, first}, {200, 0, 1, false, first}};
  for (int second = 0; second < 10; ++second) {
    paused.push_back({200, 0, 1, true, first});
  }
  paused.insert(paused.end(),
                {{200, 0, 1, false, first}, {300, 0, 1, false, first}, {400, 0, 1, false, first}});
  std::vector<uint64_t> pausedRates = {0, 100, 100};
  pausedRates.insert(pausedRates.end(), 10, 0);
  pausedRates.insert(pausedRates.end(), {0, 100, 100});
  const Case cases[] = {
      // Ten paused seconds count as no standstill: the rate after the resume is the one before.
      {"a pause", paused, pausedRates},
      // A repair's rate is its own, also where it starts above the first pass's last sample.
      {"a repair pass",
       {{0, 0, 1, false, first},
        {400, 0, 1, false, first},
        {500, 0, 1, false, repair},
        {550, 0, 1, false, repair},
        {600, 0, 1, false, repair}},
       {0, 400, 0, 50, 50}},
      // While recasts go out the position jumps between the resent positions: their own rate
      // holds all the same, and a pause leaves no rate of them either.
      {"recasts",
       {{3000, 0, 1, false, {1, 0, 3000, false, 90, 2, 0}},
        {100, 0, 1, false, {1, 0, 3000, false, 60, 2, 300}},
        {2000, 0, 1, false, {1, 0, 3000, false, 40, 2, 900}},
        {500, 0, 1, true, {1, 0, 3000, false, 30, 2, 1000}},
        {700, 0, 1, false, {1, 0, 3000, false, 20, 2, 1100}}},
       {0, 300, 600, 0, 0},
       true},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(ratesOf(entry.script, entry.recasts), entry.rates);
  }
}

TEST(ProgressSampler, ARestartEndsTheEarlierWorkerFirst) {
  ScriptedSource source({{500, 0, 1, false, {}}}, 1 << 20);
  RecordingReceiver receiver;
  ProgressSampler sampler(source, receiver,
                          SamplerSettings{ProgressScan::Scan, SamplingEnd::AtStop, IntervalMs});
  ASSERT_TRUE(sampler.start());
  ASSERT_TRUE(receiver.awaitThat([&] { return receiver.count() >= 1; }));
  ASSERT_TRUE(sampler.start());
  EXPECT_EQ(receiver.ended(), 1u) << "the first worker ended before the second began";
  const size_t before = receiver.count();
  ASSERT_TRUE(receiver.awaitThat([&] { return receiver.count() > before; })) << "the second one samples";
  sampler.stop();
  sampler.stop();  // a second stop finds nothing to stop
  EXPECT_EQ(receiver.ended(), 2u);
}

}  // namespace
}  // namespace brantis
