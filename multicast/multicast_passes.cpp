// The multicast's passes: the thread asks one ready client at a time for instructions, announces
// the range and waits for every acknowledgement, sends the range as paced data datagrams with
// recasts served and busy clients waited for between them, closes the pass and waits again,
// until a client says that nothing more is needed.

#include <algorithm>

#include "multicast/multicaster.h"
#include "platform/clock.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "server/client_drop.h"
#include "server/client_events.h"
#include "server/log.h"

namespace brantis {

namespace {

constexpr uint32_t InstructionsWaitMs = 2000;
constexpr uint32_t InstructionsExtraWaitMs = 60000;
constexpr uint32_t AnnounceWaitMs = 10;
constexpr uint32_t HoldSleepMs = 10;
constexpr uint32_t PassEndWaitMs = 1;
constexpr uint32_t PauseWaitMs = 1;

enum class Answer { Range, Done, Wait, Stop, Nothing };

// In this order: an answer that nothing more is needed outweighs a stop arriving with it.
Answer readAnswer(uint32_t bits) {
  if ((bits & MulticastDoneBit) != 0) {
    return Answer::Done;
  }
  if (isStopRequest(bits)) {
    return Answer::Stop;
  }
  if ((bits & MulticastRangeBit) != 0) {
    return Answer::Range;
  }
  if ((bits & MulticastWaitBit) != 0) {
    return Answer::Wait;
  }
  return Answer::Nothing;
}

// The table's clients, the listener's entry aside, counted under the shared gate.
uint32_t connectedClients(ClientTable& clients) {
  SharedHold hold(clients);
  const uint32_t count = clients.clientSlots.count();
  return count > 1 ? count - 1 : 0;
}

// Asks the first ready client at or after *index (wrapping to slot 1) for instructions, and
// leaves its slot index in *index. Complete when asked, StoppedOrAlone when no client is
// ready, RequestNotQueued when the request could not be queued.
Result askReadyClient(ClientTable& clients, uint32_t* index, uint32_t sequence) {
  // Shared: the slots stay in place while one is chosen and asked.
  SharedHold hold(clients);
  const uint32_t count = clients.clientSlots.count();
  uint32_t chosen = 0;
  for (uint32_t step = 0; count > 1 && step < count - 1 && chosen == 0; ++step) {
    const uint32_t candidate = 1 + (*index - 1 + step) % (count - 1);
    if (hasFlags(clients.clientSlots[candidate], Ready)) {
      chosen = candidate;
    }
  }
  if (chosen == 0) {
    logMessage(u"No more clients\n");
    return Result::StoppedOrAlone;
  }
  *index = chosen;
  ClientSlot& slot = clients.clientSlots[chosen];
  if (hasFlags(slot, Dropping)) {
    return Result::RequestNotQueued;
  }
  // Pending before the request can leave: a quick answer dispatched at once must find it,
  // or it is dropped and the multicast stalls until the next client is asked.
  setFlags(slot, InstructionsPending);
  uint8_t request[6];
  if (!clients.queueMessage(slot, request, buildInstructionsRequest(request, sequence))) {
    clearFlags(slot, InstructionsPending);
    return Result::RequestNotQueued;
  }
  postClientEvent(slot, ClientStateChanged);
  return Result::Complete;
}

}  // namespace

// How long a client may keep the others waiting, in counter ticks.
int64_t Multicaster::acknowledgeBound() const {
  return static_cast<int64_t>(settings.acknowledgeBoundSec) * settings.counterFrequency;
}

// Whether some ready client still owes an acknowledgement. One that has owed it longer than
// the bound, neither busy nor waiting for its recast to be sent, and without a recast request
// or not-busy report since it was asked, is a frozen or hostile machine: it is dropped, and the
// others go on without it.
bool Multicaster::anyReadyClientOwesAck() {
  noteDepartures();
  const int64_t now = static_cast<int64_t>(readCounter());
  const int64_t asked = acknowledgeAskedAt.load(std::memory_order_acquire);
  const int64_t bound = acknowledgeBound();
  // Shared: the slots stay in place for the walk; flags change atomically.
  SharedHold hold(clients);
  bool owing = false;
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    const uint32_t flags = loadFlags(slot);
    if ((flags & (Ready | MulticastAckPending)) != (Ready | MulticastAckPending)) {
      continue;
    }
    const int64_t heard = loadTime(slot.acknowledgeClock);
    const int64_t since = heard > asked ? heard : asked;
    // Waiting for its recast, the client waits for the server; still naming positions, its
    // time runs from its latest request.
    const bool waitsForServer = (flags & (RecastPending | RecastRequested)) == RecastPending;
    if ((flags & Busy) != 0 || waitsForServer || now - since <= bound) {
      owing = true;
      continue;
    }
    if (dropClient(clients, i, GoneTimedOut)) {
      logClientMessage(LogLevel::Warning, &slot, u"Dropping client: no acknowledgement for %u s\n",
                       settings.acknowledgeBoundSec);
    }
  }
  return owing;
}

// A client that began a series of recast requests holds the stream until it ends it; one that
// has named nothing for longer than the bound, and is not busy, has stopped and is dropped.
void Multicaster::dropStalledRecastSeries() {
  if (clients.recastRequestCount.load(std::memory_order_acquire) == 0) {
    return;
  }
  const int64_t now = static_cast<int64_t>(readCounter());
  const int64_t bound = acknowledgeBound();
  // Shared, as above.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    if ((loadFlags(slot) & (Ready | RecastRequested | Busy)) != (Ready | RecastRequested) ||
        now - loadTime(slot.acknowledgeClock) <= bound) {
      continue;
    }
    if (dropClient(clients, i, GoneTimedOut)) {
      logClientMessage(LogLevel::Warning, &slot, u"Dropping client: its recast requests stopped for %u s\n",
                       settings.acknowledgeBoundSec);
    }
  }
}

// Every ready client now owes an acknowledgement, asked for at this moment.
void Multicaster::askForAcknowledgements() {
  acknowledgeAskedAt.store(static_cast<int64_t>(readCounter()), std::memory_order_release);
  clients.markMulticastAckPending();
}

Result Multicaster::requestInstructions() {
  uint32_t sequence = instructionSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Also discards bits left over from earlier answers.
  if (isStopRequest(multicastEvents.wait(0))) {
    return Result::StoppedOrAlone;
  }
  uint32_t index = 1;
  for (;;) {
    noteDepartures();
    const Result asked = askReadyClient(clients, &index, sequence);
    if (asked != Result::Complete) {
      return asked;
    }
    Answer answer = readAnswer(multicastEvents.wait(InstructionsWaitMs));
    if (answer == Answer::Wait) {
      answer = readAnswer(multicastEvents.wait(InstructionsExtraWaitMs));
      if (answer == Answer::Wait) {
        answer = Answer::Nothing;
      }
    }
    if (answer == Answer::Stop) {
      return Result::StoppedOrAlone;
    }
    if (answer == Answer::Range || answer == Answer::Done) {
      break;
    }
    // No usable answer: the next ready client is asked under a new number, so that a late
    // answer from this one is recognised as stale.
    sequence = instructionSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (isStopRequest(multicastEvents.wait(0))) {
      return Result::StoppedOrAlone;
    }
    ++index;
  }
  if (rangeRemaining.load(std::memory_order_acquire) == 0) {
    return Result::Complete;
  }

  if (pacingAdaptively) {
    limitPassForPacing();
    markPassForPacing();
  }
  // A new pass: the bounds on each client's recast requests start again.
  passNumber.fetch_add(1, std::memory_order_acq_rel);
  // What the earlier passes covered, before the new pass is counted: a pass starting below it
  // resends what clients missed, while the recasts at an earlier pass's end are that pass's.
  passReach.store(coveredEnd, std::memory_order_release);
  passCount.fetch_add(1, std::memory_order_acq_rel);
  askForAcknowledgements();
  clients.setKeepAlive(settings.keepAliveShortSec);
  sendAnnouncement();
  Result result = Result::Complete;
  if (isStopRequest(multicastEvents.wait(AnnounceWaitMs))) {
    result = Result::StoppedOrAlone;
  }
  while (result == Result::Complete && anyReadyClientOwesAck()) {
    if (static_cast<int64_t>(readCounter()) - lastAnnounceTime > settings.announceInterval) {
      sendAnnouncement();
    }
    if (isStopRequest(multicastEvents.wait(AnnounceWaitMs))) {
      result = Result::StoppedOrAlone;
    }
  }
  clients.setKeepAlive(settings.keepAliveIdleSec);
  return result;
}

// The clients' keep-alive time while a checkpoint holds the stream: short from the first
// moment it holds, back to the idle time when the checkpoint ends.
class Multicaster::KeepAliveWhileHeld {
 public:
  KeepAliveWhileHeld(ClientTable& clients, const MulticastSettings& settings)
      : clients_(clients), settings_(settings) {}
  ~KeepAliveWhileHeld() {
    if (shortened_) {
      clients_.setKeepAlive(settings_.keepAliveIdleSec);
    }
  }
  KeepAliveWhileHeld(const KeepAliveWhileHeld&) = delete;
  KeepAliveWhileHeld& operator=(const KeepAliveWhileHeld&) = delete;

  void shorten() {
    if (!shortened_) {
      clients_.setKeepAlive(settings_.keepAliveShortSec);
      shortened_ = true;
    }
  }

 private:
  ClientTable& clients_;
  const MulticastSettings& settings_;
  bool shortened_ = false;
};

// The stream holds while a client is busy or still naming the positions it missed; recasts
// are served meanwhile.
Result Multicaster::holdWhileClientsNeedIt(KeepAliveWhileHeld& keepAlive) {
  for (;;) {
    if (connectedClients(clients) == 0) {
      logMessage(u"No more clients\n");
      return Result::StoppedOrAlone;
    }
    if (clients.busyCount.load(std::memory_order_acquire) == 0 &&
        clients.recastRequestCount.load(std::memory_order_acquire) == 0) {
      return Result::Complete;
    }
    // Held: what was gathered before the hold goes out now, not after it.
    Result result = flushDataBatch();
    if (result != Result::Complete) {
      return result;
    }
    keepAlive.shorten();
    dropStalledRecastSeries();
    sleepMilliseconds(HoldSleepMs);
    if (isStopRequest(multicastEvents.wait(0))) {
      return Result::StoppedOrAlone;
    }
    result = serveRecasts();
    if (result != Result::Complete) {
      return result;
    }
  }
}

// After the end of a pass: until every ready client acknowledged it, the end goes out again
// at the announcement interval and recasts are served.
Result Multicaster::awaitPassEndAcknowledgements() {
  if (isStopRequest(multicastEvents.wait(PassEndWaitMs))) {
    return Result::StoppedOrAlone;
  }
  for (;;) {
    if (!anyReadyClientOwesAck()) {
      if (connectedClients(clients) != 0) {
        return Result::Complete;
      }
      logMessage(u"No more clients\n");
      return Result::StoppedOrAlone;
    }
    if (static_cast<int64_t>(readCounter()) - lastAnnounceTime > settings.announceInterval) {
      sendPassEnd();
    }
    const Result result = serveRecasts();
    if (result != Result::Complete) {
      return result;
    }
    if (isStopRequest(multicastEvents.wait(PassEndWaitMs))) {
      return Result::StoppedOrAlone;
    }
  }
}

Result Multicaster::checkpoint(bool endOfPass) {
  noteDepartures();
  KeepAliveWhileHeld keepAlive(clients, settings);
  if (endOfPass) {
    // The pass's last data datagrams go before its end.
    const Result flushed = flushDataBatch();
    if (flushed != Result::Complete) {
      return flushed;
    }
    askForAcknowledgements();
    sendPassEnd();
  }
  Result result = serveRecasts();
  if (result == Result::Complete) {
    result = holdWhileClientsNeedIt(keepAlive);
  }
  if (result != Result::Complete || !endOfPass) {
    return result;
  }
  keepAlive.shorten();
  return awaitPassEndAcknowledgements();
}

Result Multicaster::runPasses() {
  Result result = requestInstructions();
  while (result == Result::Complete && rangeRemaining.load(std::memory_order_acquire) != 0) {
    const uint64_t start = sendPosition.load(std::memory_order_acquire);
    Result status = Result::Success;
    {
      const ImageFileSet::Access image(files);
      status = image->moveTo(start);
    }
    if (status != Result::Success) {
      logMessage(LogLevel::Error, u"Problem opening file set to %llu (%u)\n",
                 static_cast<unsigned long long>(start), codeOf(status));
      return status;
    }
    bool passEnded = false;
    while (!passEnded && rangeRemaining.load(std::memory_order_acquire) != 0) {
      result = checkpoint(false);
      if (result != Result::Complete) {
        return result;
      }
      // Paused: only the data waits; recasts are served by the checkpoint, and a stop is
      // still seen here.
      if (paused.load(std::memory_order_acquire)) {
        result = flushDataBatch();
        if (result != Result::Complete) {
          return result;
        }
        if (isStopRequest(multicastEvents.wait(PauseWaitMs))) {
          return Result::StoppedOrAlone;
        }
        continue;
      }
      uint32_t sent = 0;
      result = sendDataDatagram(&sent);
      if (result != Result::Complete && result != Result::NothingRead) {
        return result;
      }
      if (sent != 0 && pacingAdaptively) {
        notePacedDatagram();
      }
      sendPosition.fetch_add(sent, std::memory_order_acq_rel);
      const uint64_t remaining = rangeRemaining.load(std::memory_order_acquire);
      rangeRemaining.store(sent < remaining ? remaining - sent : 0, std::memory_order_release);
      passEnded = result == Result::NothingRead;
    }
    coveredEnd = std::max(coveredEnd, sendPosition.load(std::memory_order_acquire));
    result = checkpoint(true);
    if (result != Result::Complete) {
      return result;
    }
    if (pacingAdaptively) {
      judgePassForPacing();
    }
    result = requestInstructions();
  }
  return result;
}

}  // namespace brantis
