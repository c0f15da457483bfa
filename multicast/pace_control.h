// Adaptive pacing: the rate the multicast thread sends at, found from what the clients report.
// Passes are kept to about a second at the current rate, so that the recast requests at the
// end of each tell how much of it the narrowest part of the path dropped; the rate follows.
#pragma once

#include <cstdint>

namespace brantis {

// What one ready client made of a pass: the share of its datagrams it asked to have sent
// again, and whether it reported that it was busy.
struct PassReport {
  double lostShare = 0;
  bool busy = false;
};

class PaceControl {
 public:
  // The first pass probes at full speed with this much; later ones last about PassSeconds at
  // the current rate, within the two bounds.
  static constexpr uint64_t ProbeBytes = 8ull << 20;
  static constexpr uint64_t MinPassBytes = 4ull << 20;
  static constexpr uint64_t MaxPassBytes = 512ull << 20;
  static constexpr double PassSeconds = 1.0;
  // Above this judged loss the rate drops to what got through; at or below it, it rises by
  // RiseShare per pass. A busy client counts as losing BusyShare.
  static constexpr double LossThreshold = 0.005;
  static constexpr double RiseShare = 0.02;
  // The pace rises only after a pass that reached this share of it.
  static constexpr double ReachedShare = 0.8;
  static constexpr double BusyShare = 0.01;
  // The new rate after a loss, as a share of what got through.
  static constexpr double Headroom = 0.97;
  // The client whose loss is judged: this far up the clients sorted by loss, so that one
  // slow machine does not set the pace for a room.
  static constexpr double JudgedRank = 0.8;
  // The lowest rate the pacing goes down to, in datagrams per second.
  static constexpr double MinDatagramsPerSecond = 100;

  // A new multicast: full speed (or the floor), the first pass a probe. floorDelayTicks is
  // the operator's packet delay, which the pacing never goes below.
  void reset(int64_t counterFrequency, uint32_t packetSize, uint32_t floorDelayTicks);

  // The most image bytes the next pass may carry.
  uint64_t passBytes() const;
  // The delay between datagrams in counter ticks; 0 while the pacing sends at full speed.
  uint32_t delayTicks() const;
  // The rate aimed at, in datagrams per second; 0 at full speed.
  double datagramsPerSecond() const { return rate_; }

  // A pass ended: `datagrams` sent in `sendTicks` counter ticks, and what each ready client
  // made of it. Returns true when the rate changed.
  bool passEnded(uint64_t datagrams, uint64_t sendTicks, const PassReport* reports, uint32_t count);

  // The judged loss of the last pass (the share at JudgedRank among the clients).
  double judgedLoss() const { return judged_; }

 private:
  double ceiling() const;

  int64_t frequency_ = 1;
  uint32_t packetSize_ = 0;
  uint32_t floorDelayTicks_ = 0;
  // Datagrams per second aimed at; 0 sends as fast as the floor allows.
  double rate_ = 0;
  // What the last pass reached, in datagrams per second.
  double sent_ = 0;
  bool probed_ = false;
  double judged_ = 0;
};

}  // namespace brantis
