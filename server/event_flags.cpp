#include "server/event_flags.h"

namespace brantis {

EventFlags::EventFlags() : valid_(event_.create()) {}

EventFlags::EventFlags(WithoutEvent) {}

EventFlags::~EventFlags() = default;

void EventFlags::signal(uint32_t bits) {
  if (!valid_) {
    return;
  }
  bits_.fetch_or(bits, std::memory_order_acq_rel);
  event_.set();
}

uint32_t EventFlags::wait(uint32_t timeoutMs) {
  if (!valid_) {
    return 0;
  }
  // A poll with nothing pending would end in 0 anyway; the multicast thread polls before every
  // datagram, so it skips the event's lock. A set event without bits stays set, which the next
  // wait treats as it always does.
  if (timeoutMs == 0 && bits_.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  for (;;) {
    if (!event_.wait(timeoutMs)) {
      return 0;
    }
    // Reset before taking the bits: a signal racing with us either has its bits taken now
    // or has set the event again, so the next wait returns at once. Never lost.
    event_.reset();
    const uint32_t taken = bits_.exchange(0, std::memory_order_acq_rel);
    if (taken != 0) {
      return taken;
    }
  }
}

void EventFlags::drain() {
  while (wait(0) != 0) {
  }
}

}  // namespace brantis
