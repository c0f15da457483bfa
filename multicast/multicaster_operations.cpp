// What the session thread and the front-ends ask of the multicast: a client's instructions,
// the pass's range and number, recast positions, the pause. The multicast thread reads what
// these store only after a signal or at its next look, so the order of the stores matters
// where it is said.
#include "multicast/multicaster.h"
#include "protocol/control_messages.h"

namespace brantis {

bool Multicaster::takeInstructions(ClientTable& table, uint32_t sequence, uint64_t start, uint64_t length) {
  if (sequence != instructionSequence.load(std::memory_order_acquire)) {
    return false;
  }
  // A range running past the last position is cut there, so that the end never wraps
  // around below the start.
  const uint64_t sendable = length > EndOfSeries - start ? EndOfSeries - start : length;
  // Every store of the range before the signal: the multicast thread, woken by the bit, reads
  // the whole range of this answer.
  rangeStart.store(start, std::memory_order_release);
  sendPosition.store(start, std::memory_order_release);
  rangeRemaining.store(sendable, std::memory_order_release);
  rangeEnd.store(start + sendable, std::memory_order_release);
  if (length != 0) {
    table.clearReadyFlags(InstructionsPending);
    multicastEvents.signal(MulticastRangeBit);
  } else if (start == EndOfSeries) {
    table.clearReadyFlags(InstructionsPending);
    multicastEvents.signal(MulticastDoneBit);
  } else {
    multicastEvents.signal(MulticastWaitBit);
  }
  return true;
}

Multicaster::PassRange Multicaster::passRange() const {
  PassRange range;
  range.start = rangeStart.load(std::memory_order_acquire);
  range.end = rangeEnd.load(std::memory_order_acquire);
  return range;
}

void Multicaster::listRecast(uint64_t position, int64_t now) {
  // The time before the position: the service that finds the position listed also finds the
  // request's time, and waits its second from there.
  lastRecastRequestTime.store(now, std::memory_order_release);
  recastList.insertPosition(position);
}

bool Multicaster::pause() {
  if (paused.load() || !isRunning()) {
    return false;
  }
  paused.store(true);
  return true;
}

}  // namespace brantis
