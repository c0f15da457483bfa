// The recast service the multicast thread runs between data datagrams: every listed position
// is multicast again once, in ascending order, after the clients have finished naming them,
// and each client that waited is told when its recast is complete.
#include "multicast/multicaster.h"
#include "platform/clock.h"
#include "protocol/control_messages.h"
#include "server/client_events.h"

namespace brantis {

// Queues Recast finished to every client that waits and has ended its series. Runs only when
// the session thread marked that someone waits; a client still naming positions keeps the
// mark up for a later call, and so does one whose notice could not be queued.
void Multicaster::tellRecastWaiters() {
  // A plain look first: this runs before every datagram, nearly always with nobody waiting.
  if (!recastWaiting.load(std::memory_order_acquire) ||
      !recastWaiting.exchange(false, std::memory_order_acq_rel)) {
    return;
  }
  uint8_t finished[2];
  const uint32_t length = buildRecastFinished(finished);
  bool stillWaiting = false;
  // Shared: the slots stay in place for the walk; flags change atomically.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    const uint32_t flags = loadFlags(slot);
    if ((flags & RecastPending) == 0 || (flags & Dropping) != 0) {
      continue;
    }
    if ((flags & RecastRequested) != 0) {
      stillWaiting = true;
      continue;
    }
    // Its time to acknowledge the pass runs from here: until now it waited for the multicast.
    // Both change before the notice can leave: the client may answer it with its next series
    // at once, and that series' RecastPending and clock must stay.
    storeTime(slot.acknowledgeClock, static_cast<int64_t>(readCounter()));
    clearFlags(slot, RecastPending);
    if (clients.queueMessage(slot, finished, length)) {
      postClientEvent(slot, ClientStateChanged);
    } else {
      setFlags(slot, RecastPending);
      stillWaiting = true;
    }
  }
  if (stillWaiting) {
    recastWaiting.store(true, std::memory_order_release);
  }
}

Result Multicaster::serveRecasts() {
  // While a client still names positions, wait for a second after the latest request so
  // that the positions of one loss are gathered and each is sent once.
  if (clients.recastRequestCount.load(std::memory_order_acquire) != 0 &&
      static_cast<int64_t>(readCounter()) <=
          lastRecastRequestTime.load(std::memory_order_acquire) + settings.counterFrequency) {
    return Result::Complete;
  }
  Result result = Result::Complete;
  bool served = false;
  while (!recastList.looksEmpty()) {
    uint64_t position = EmptyListPosition;
    {
      // The list's lock is innermost: it is left before the set's lock is taken.
      CriticalSectionHold hold(recastList.criticalSection);
      if (recastList.count() == 0) {
        break;
      }
      position = recastList.takeFirst();
    }
    // Listed while an earlier pass ran, or past the image's end: nothing to send again, and no
    // reason to end the multicast for every client (the client was refused such positions
    // when it named them).
    if (position < rangeStart.load(std::memory_order_acquire) ||
        position >= rangeEnd.load(std::memory_order_acquire)) {
      continue;
    }
    {
      const ImageFileSet::Access image(files);
      if (image->isScanned() && position >= image->totalSize()) {
        continue;
      }
      served = true;
      result = image->moveTo(position);
    }
    if (result != Result::Success) {
      break;
    }
    uint32_t sent = 0;
    result = sendDataDatagram(&sent);
    // Counted only when it went out: the window's rate of recasts and its time left.
    if (result == Result::Complete) {
      recastsSent.fetch_add(1, std::memory_order_relaxed);
    }
    // A position that yields no byte has nothing to resend; the others are still served.
    if (result == Result::NothingRead) {
      result = Result::Complete;
    }
    if (result != Result::Complete) {
      break;
    }
  }
  // Out on the wire before any client is told that its recast is complete.
  if (served && result == Result::Complete) {
    result = flushDataBatch();
  }
  // Also when nothing was listed: a client whose positions were all served while it still
  // named more has ended its series since and waits for its notice.
  tellRecastWaiters();
  if (served && result == Result::Complete) {
    const ImageFileSet::Access image(files);
    result = image->moveTo(sendPosition.load(std::memory_order_acquire));
  }
  return result;
}

}  // namespace brantis
