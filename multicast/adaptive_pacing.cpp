// Adaptive pacing in the multicast thread: passes cut to the pace's length, the clients'
// recast and busy counts read at each pass's start and end, and paced batches held until
// their time. Only in use when the setting is on.

#include "multicast/multicaster.h"
#include "platform/clock.h"
#include "server/log.h"

namespace brantis {

namespace {

// A paced batch spans at most this many counter ticks (100 us) on the wire at the pace, so
// that the bursts stay short for the queues along the path.
constexpr uint64_t PacedBurstTicks = 1000;
// The pace is logged when one pass moved it by more than this share (and when it leaves full
// speed).
constexpr double LoggedChange = 0.1;

// Bits per second of UDP payload at `datagramsPerSecond`, in whole Mbit/s.
uint32_t megabits(double datagramsPerSecond, uint32_t packetSize) {
  return static_cast<uint32_t>(datagramsPerSecond * packetSize * 8 / 1e6 + 0.5);
}

// The most datagrams of one paced batch at `delayTicks` between datagrams.
uint32_t burstDatagrams(uint32_t delayTicks) {
  if (delayTicks == 0) {
    return DatagramBatch::MaxDatagrams;
  }
  const uint64_t datagrams = PacedBurstTicks / delayTicks;
  return datagrams == 0 ? 1 : static_cast<uint32_t>(datagrams);
}

}  // namespace

void Multicaster::startPacing() {
  pace.reset(settings.counterFrequency, activePacketSize, activePacketDelayTicks);
  activePacketDelayTicks = pace.delayTicks();
  dataBatch.limitTo(burstDatagrams(activePacketDelayTicks));
  nextBatchDue = 0;
}

void Multicaster::limitPassForPacing() {
  const uint64_t remaining = rangeRemaining.load(std::memory_order_acquire);
  const uint64_t allowed = pace.passBytes();
  if (remaining <= allowed) {
    return;
  }
  // The rest of the client's range comes with the next instructions, which ask for what is
  // still missing.
  rangeRemaining.store(allowed, std::memory_order_release);
  rangeEnd.store(rangeStart.load(std::memory_order_acquire) + allowed, std::memory_order_release);
}

void Multicaster::markPassForPacing() {
  passDatagrams = 0;
  passFirstSend = 0;
  passLatestSend = 0;
  passMarks.clear();
  // Shared: the slots stay in place for the walk; the counters are read atomically.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    const ClientSlot& slot = clients.clientSlots[i];
    if (!hasFlags(slot, Ready)) {
      continue;
    }
    // A client left out for want of memory is not judged in this pass.
    passMarks.append(PassMark{slot.clientId, loadCounter(slot.lostCount), loadCounter(slot.waitCount)});
  }
}

void Multicaster::judgePassForPacing() {
  if (passDatagrams == 0 || passLatestSend <= passFirstSend) {
    return;
  }
  passReports.clear();
  {
    // Shared, as above. Marks and slots are few: a pass lasts about a second.
    SharedHold hold(clients);
    for (uint32_t m = 0; m < passMarks.count(); ++m) {
      const PassMark& mark = passMarks[m];
      for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
        const ClientSlot& slot = clients.clientSlots[i];
        if (slot.clientId != mark.clientId || !hasFlags(slot, Ready)) {
          continue;
        }
        const uint32_t lost = loadCounter(slot.lostCount) - mark.lostCount;
        PassReport report;
        report.lostShare = static_cast<double>(lost) / static_cast<double>(passDatagrams);
        report.busy = loadCounter(slot.waitCount) != mark.waitCount;
        passReports.append(report);
        break;
      }
    }
  }
  const double before = pace.datagramsPerSecond();
  // The time from the first datagram to the latest, stretched by one datagram's share of it
  // so that a pass of two datagrams does not count as one interval's worth.
  const uint64_t span = passLatestSend - passFirstSend;
  const uint64_t ticks = passDatagrams > 1 ? span + span / (passDatagrams - 1) : span;
  if (!pace.passEnded(passDatagrams, ticks, passReports.items(), passReports.count())) {
    return;
  }
  activePacketDelayTicks = pace.delayTicks();
  dataBatch.limitTo(burstDatagrams(activePacketDelayTicks));
  const double after = pace.datagramsPerSecond();
  const double moved = before > after ? before - after : after - before;
  if (before == 0 || moved > before * LoggedChange) {
    const double loss = pace.judgedLoss() * 100;
    const auto whole = static_cast<uint32_t>(loss);
    logMessage(u"Adaptive pacing: %u Mbit/s (the clients lost %u.%02u%% of the last pass)\n",
               megabits(after, activePacketSize), whole, static_cast<uint32_t>((loss - whole) * 100));
  }
}

void Multicaster::notePacedDatagram() {
  const uint64_t now = readCounter();
  if (passDatagrams++ == 0) {
    passFirstSend = now;
  }
  passLatestSend = now;
}

void Multicaster::waitForPacedBatch() {
  if (activePacketDelayTicks == 0 || dataBatch.count() == 0) {
    return;
  }
  const uint64_t length = static_cast<uint64_t>(dataBatch.count()) * activePacketDelayTicks;
  uint64_t now = readCounter();
  // Spinning keeps the pace finer than any sleep could.
  while (now < nextBatchDue) {
    pauseHint();
    now = readCounter();
  }
  // Late by more than a batch (a hold, a pause): the pace starts again from now rather than
  // catching up with a burst.
  nextBatchDue = now - nextBatchDue > length ? now + length : nextBatchDue + length;
}

}  // namespace brantis
