#include "multicast/pace_control.h"

#include "protocol/datagrams.h"

namespace brantis {

namespace {

// What a client's report counts as: its loss, or the busy share if that is more.
double judgedShare(const PassReport& report) {
  const double busy = report.busy ? PaceControl::BusyShare : 0;
  return report.lostShare > busy ? report.lostShare : busy;
}

// The value at ascending rank `rank` among the reports' shares, without sorting a copy: the
// clients of one session are few, and this runs once a pass.
double shareAtRank(const PassReport* reports, uint32_t count, uint32_t rank) {
  for (uint32_t i = 0; i < count; ++i) {
    const double value = judgedShare(reports[i]);
    uint32_t below = 0;
    uint32_t equal = 0;
    for (uint32_t j = 0; j < count; ++j) {
      const double other = judgedShare(reports[j]);
      below += other < value ? 1 : 0;
      equal += other == value ? 1 : 0;
    }
    if (below <= rank && rank < below + equal) {
      return value;
    }
  }
  return 0;
}

}  // namespace

void PaceControl::reset(int64_t counterFrequency, uint32_t packetSize, uint32_t floorDelayTicks) {
  frequency_ = counterFrequency > 0 ? counterFrequency : 1;
  packetSize_ = packetSize;
  floorDelayTicks_ = floorDelayTicks;
  rate_ = floorDelayTicks != 0 ? ceiling() : 0;
  sent_ = 0;
  probed_ = false;
  judged_ = 0;
}

double PaceControl::ceiling() const {
  return floorDelayTicks_ != 0 ? static_cast<double>(frequency_) / floorDelayTicks_ : 0;
}

uint64_t PaceControl::passBytes() const {
  if (!probed_) {
    return ProbeBytes;
  }
  const double perSecond = rate_ != 0 ? rate_ : sent_;
  const uint32_t payload = packetSize_ > DataHeaderSize ? packetSize_ - DataHeaderSize : 1;
  const double bytes = perSecond * payload * PassSeconds;
  if (bytes <= static_cast<double>(MinPassBytes)) {
    return MinPassBytes;
  }
  return bytes >= static_cast<double>(MaxPassBytes) ? MaxPassBytes : static_cast<uint64_t>(bytes);
}

uint32_t PaceControl::delayTicks() const {
  if (rate_ == 0) {
    return floorDelayTicks_;
  }
  const double ticks = static_cast<double>(frequency_) / rate_;
  if (ticks <= floorDelayTicks_) {
    return floorDelayTicks_;
  }
  // Paced at all, it waits at least a tick.
  if (ticks < 1) {
    return 1;
  }
  // At most a second, so that a very low rate stays representable.
  return ticks >= static_cast<double>(frequency_) ? static_cast<uint32_t>(frequency_)
                                                  : static_cast<uint32_t>(ticks);
}

bool PaceControl::passEnded(uint64_t datagrams, uint64_t sendTicks, const PassReport* reports,
                            uint32_t count) {
  if (datagrams == 0 || sendTicks == 0 || count == 0) {
    return false;
  }
  probed_ = true;
  sent_ = static_cast<double>(datagrams) * static_cast<double>(frequency_) / static_cast<double>(sendTicks);
  judged_ = shareAtRank(reports, count, static_cast<uint32_t>(JudgedRank * (count - 1)));
  double next = rate_;
  if (judged_ > LossThreshold) {
    // What got through is what the narrowest part carries; a little below it leaves its
    // queue room for bursts. Paced, the pace is what was sent: the measured rate also counts
    // the time the stream was held, and would pass for a narrower path.
    const double sent = rate_ != 0 ? rate_ : sent_;
    next = sent * (1 - (judged_ < 1 ? judged_ : 1)) * Headroom;
  } else if (rate_ != 0 && sent_ >= rate_ * ReachedShare) {
    // Rising only while the sender keeps up with the pace: where it is the limit itself (or
    // the stream was held), the aim would run away from what is sent.
    next = rate_ * (1 + RiseShare);
  }
  if (next != 0 && next < MinDatagramsPerSecond) {
    next = MinDatagramsPerSecond;
  }
  if (floorDelayTicks_ != 0 && (next == 0 || next > ceiling())) {
    next = ceiling();
  }
  const bool changed = next != rate_;
  rate_ = next;
  return changed;
}

}  // namespace brantis
