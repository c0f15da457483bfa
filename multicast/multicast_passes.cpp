// The multicast thread's body: it asks one ready client at a time for instructions, announces
// the range and waits for every acknowledgement, sends the range as paced data datagrams with
// recasts served and busy clients waited for between them, closes the pass and waits again,
// until a client says that nothing more is needed; then it tells the ready clients the result.
#include <sys/socket.h>

#include "multicast/start_checks.h"
#include "platform/clock.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/multicast_result.h"
#include "server/client_drop.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/multicast_server.h"
#include "support/memory.h"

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

// How long a client may keep the others waiting, in counter ticks.
int64_t acknowledgeBound(const MulticastServer& server) {
  return static_cast<int64_t>(server.acknowledgeBoundSec) * server.counterFrequency;
}

// Whether some ready client still owes an acknowledgement. One that has owed it longer than
// the bound, neither busy nor waiting for its recast to be sent, and without a recast request
// or not-busy report since it was asked, is a frozen or hostile machine: it is dropped, and the
// others go on without it.
bool anyReadyClientOwesAck(MulticastServer& server) {
  ClientTable& clients = server.clients;
  const int64_t now = static_cast<int64_t>(readCounter());
  const int64_t asked = server.acknowledgeAskedAt.load(std::memory_order_acquire);
  const int64_t bound = acknowledgeBound(server);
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
    if (dropClient(clients, i)) {
      logClientMessage(&slot, 0, u"Dropping client: no acknowledgement for %u s\n",
                       server.acknowledgeBoundSec);
    }
  }
  return owing;
}

// A client that began a series of recast requests holds the stream until it ends it; one that
// has named nothing for longer than the bound, and is not busy, has stopped and is dropped.
void dropStalledRecastSeries(MulticastServer& server) {
  ClientTable& clients = server.clients;
  if (clients.recastRequestCount.load(std::memory_order_acquire) == 0) {
    return;
  }
  const int64_t now = static_cast<int64_t>(readCounter());
  const int64_t bound = acknowledgeBound(server);
  // Shared, as above.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    if ((loadFlags(slot) & (Ready | RecastRequested | Busy)) != (Ready | RecastRequested) ||
        now - loadTime(slot.acknowledgeClock) <= bound) {
      continue;
    }
    if (dropClient(clients, i)) {
      logClientMessage(&slot, 0, u"Dropping client: its recast requests stopped for %u s\n",
                       server.acknowledgeBoundSec);
    }
  }
}

// Every ready client now owes an acknowledgement, asked for at this moment.
void askForAcknowledgements(MulticastServer& server) {
  server.acknowledgeAskedAt.store(static_cast<int64_t>(readCounter()), std::memory_order_release);
  server.clients.markMulticastAckPending();
}

// Asks the first ready client at or after *index (wrapping to slot 1) for instructions, and
// leaves its slot index in *index. 0 when asked, 1 when no client is ready, 2 when the
// request could not be queued.
uint32_t askReadyClient(ClientTable& clients, uint32_t* index, uint32_t sequence) {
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
    return MulticastResult::StoppedOrAlone;
  }
  *index = chosen;
  ClientSlot& slot = clients.clientSlots[chosen];
  if (hasFlags(slot, Dropping)) {
    return MulticastResult::RequestNotQueued;
  }
  // Pending before the request can leave: a quick answer dispatched at once must find it,
  // or it is dropped and the multicast stalls until the next client is asked.
  setFlags(slot, InstructionsPending);
  uint8_t request[6];
  if (!clients.queueMessage(slot, request, buildInstructionsRequest(request, sequence))) {
    clearFlags(slot, InstructionsPending);
    return MulticastResult::RequestNotQueued;
  }
  postClientEvent(slot, ClientStateChanged);
  return MulticastResult::Complete;
}

// Queues the result to every ready client, closes the group socket and ends every client's
// part in this multicast.
void finishWithClients(MulticastServer& server, uint32_t result) {
  ClientTable& clients = server.clients;
  uint8_t finished[6];
  const uint32_t length = buildMulticastFinished(finished, result);
  {
    SharedHold hold(clients);
    for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
      if (hasFlags(clients.clientSlots[i], Ready)) {
        clients.queueMessage(clients.clientSlots[i], finished, length);
      }
    }
  }
  server.localAddresses.clear();
  shutdown(server.multicastSocket, SHUT_RDWR);
  closeSocket(server.multicastSocket);
  server.multicastSocket = InvalidSocket;
  // A client that was busy or still naming recast positions is no longer ready, so its
  // later reports are ignored: its share of the counters goes with its Ready, or it would
  // hold the next multicast's stream for good.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    if (!hasFlags(slot, Ready)) {
      continue;
    }
    const uint32_t before = clearFlags(slot, Ready | Busy | RecastRequested);
    if ((before & Busy) != 0) {
      clients.busyCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((before & RecastRequested) != 0) {
      clients.recastRequestCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((before & Ready) != 0) {
      postClientEvent(slot, ClientStateChanged);
    }
  }
}

}  // namespace

uint32_t MulticastServer::requestInstructions() {
  uint32_t sequence = instructionSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Also discards bits left over from earlier answers.
  if (isStopRequest(multicastEvents.wait(0))) {
    return MulticastResult::StoppedOrAlone;
  }
  uint32_t index = 1;
  for (;;) {
    const uint32_t asked = askReadyClient(clients, &index, sequence);
    if (asked != MulticastResult::Complete) {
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
      return MulticastResult::StoppedOrAlone;
    }
    if (answer == Answer::Range || answer == Answer::Done) {
      break;
    }
    // No usable answer: the next ready client is asked under a new number, so that a late
    // answer from this one is recognised as stale.
    sequence = instructionSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (isStopRequest(multicastEvents.wait(0))) {
      return MulticastResult::StoppedOrAlone;
    }
    ++index;
  }
  if (rangeRemaining.load(std::memory_order_acquire) == 0) {
    return MulticastResult::Complete;
  }

  // A new pass: the bounds on each client's recast requests start again.
  passNumber.fetch_add(1, std::memory_order_acq_rel);
  askForAcknowledgements(*this);
  clients.setKeepAlive(keepAliveShortSec);
  sendAnnouncement();
  uint32_t result = MulticastResult::Complete;
  if (isStopRequest(multicastEvents.wait(AnnounceWaitMs))) {
    result = MulticastResult::StoppedOrAlone;
  }
  while (result == MulticastResult::Complete && anyReadyClientOwesAck(*this)) {
    if (static_cast<int64_t>(readCounter()) - lastAnnounceTime > announceInterval) {
      sendAnnouncement();
    }
    if (isStopRequest(multicastEvents.wait(AnnounceWaitMs))) {
      result = MulticastResult::StoppedOrAlone;
    }
  }
  clients.setKeepAlive(keepAliveIdleSec);
  return result;
}

uint32_t MulticastServer::checkpoint(bool endOfPass) {
  bool shortKeepAlive = false;
  auto keepAliveShort = [&] {
    if (!shortKeepAlive) {
      clients.setKeepAlive(keepAliveShortSec);
      shortKeepAlive = true;
    }
  };
  auto finish = [&](uint32_t result) {
    if (shortKeepAlive) {
      clients.setKeepAlive(keepAliveIdleSec);
    }
    return result;
  };

  if (endOfPass) {
    // The pass's last data datagrams go before its end.
    const uint32_t flushed = flushDataBatch();
    if (flushed != MulticastResult::Complete) {
      return finish(flushed);
    }
    askForAcknowledgements(*this);
    sendPassEnd();
  }
  uint32_t result = serveRecasts();
  if (result != MulticastResult::Complete) {
    return finish(result);
  }
  // The stream holds while a client is busy or still naming the positions it missed.
  for (;;) {
    if (connectedClients(clients) == 0) {
      logMessage(u"No more clients\n");
      return finish(MulticastResult::StoppedOrAlone);
    }
    if (clients.busyCount.load(std::memory_order_acquire) == 0 &&
        clients.recastRequestCount.load(std::memory_order_acquire) == 0) {
      break;
    }
    // Held: what was gathered before the hold goes out now, not after it.
    result = flushDataBatch();
    if (result != MulticastResult::Complete) {
      return finish(result);
    }
    keepAliveShort();
    dropStalledRecastSeries(*this);
    sleepMilliseconds(HoldSleepMs);
    if (isStopRequest(multicastEvents.wait(0))) {
      return finish(MulticastResult::StoppedOrAlone);
    }
    result = serveRecasts();
    if (result != MulticastResult::Complete) {
      return finish(result);
    }
  }
  if (!endOfPass) {
    return finish(MulticastResult::Complete);
  }

  keepAliveShort();
  if (isStopRequest(multicastEvents.wait(PassEndWaitMs))) {
    return finish(MulticastResult::StoppedOrAlone);
  }
  for (;;) {
    if (!anyReadyClientOwesAck(*this)) {
      if (connectedClients(clients) != 0) {
        return finish(MulticastResult::Complete);
      }
      logMessage(u"No more clients\n");
      return finish(MulticastResult::StoppedOrAlone);
    }
    if (static_cast<int64_t>(readCounter()) - lastAnnounceTime > announceInterval) {
      sendPassEnd();
    }
    result = serveRecasts();
    if (result != MulticastResult::Complete) {
      return finish(result);
    }
    if (isStopRequest(multicastEvents.wait(PassEndWaitMs))) {
      return finish(MulticastResult::StoppedOrAlone);
    }
  }
}

namespace {

// The passes, from the first instructions to the answer that nothing more is needed or to
// the first failure; returns the multicast's result.
uint32_t runPasses(MulticastServer& server) {
  uint32_t result = server.requestInstructions();
  while (result == MulticastResult::Complete && server.rangeRemaining.load(std::memory_order_acquire) != 0) {
    const uint64_t start = server.sendPosition.load(std::memory_order_acquire);
    uint32_t status = ImageStatus::Success;
    {
      CriticalSectionHold hold(server.files.criticalSection);
      status = server.files.moveTo(start);
    }
    if (status != ImageStatus::Success) {
      logMessage(u"Problem opening file set to %llu (%u)\n", static_cast<unsigned long long>(start), status);
      return status;
    }
    bool passEnded = false;
    while (!passEnded && server.rangeRemaining.load(std::memory_order_acquire) != 0) {
      result = server.checkpoint(false);
      if (result != MulticastResult::Complete) {
        return result;
      }
      // Paused: only the data waits; recasts are served by the checkpoint, and a stop is
      // still seen here.
      if (server.paused.load(std::memory_order_acquire)) {
        result = server.flushDataBatch();
        if (result != MulticastResult::Complete) {
          return result;
        }
        if (isStopRequest(server.multicastEvents.wait(PauseWaitMs))) {
          return MulticastResult::StoppedOrAlone;
        }
        continue;
      }
      uint32_t sent = 0;
      result = server.sendDataDatagram(&sent);
      if (result != MulticastResult::Complete && result != MulticastResult::NothingRead) {
        return result;
      }
      server.sendPosition.fetch_add(sent, std::memory_order_acq_rel);
      const uint64_t remaining = server.rangeRemaining.load(std::memory_order_acquire);
      server.rangeRemaining.store(sent < remaining ? remaining - sent : 0, std::memory_order_release);
      passEnded = result == MulticastResult::NothingRead;
    }
    result = server.checkpoint(true);
    if (result != MulticastResult::Complete) {
      return result;
    }
    result = server.requestInstructions();
  }
  return result;
}

// A multicast that ran to its end is complete only when no file of the image changed while it
// was sent: bytes from the read-ahead window were read before the last look at the watch.
uint32_t finalVerdict(MulticastServer& server, uint32_t result) {
  if (result != MulticastResult::Complete) {
    return result;
  }
  CriticalSectionHold hold(server.files.criticalSection);
  return server.files.checkUnchanged();
}

// Names the file that ended the multicast, when one did.
void logImageProblem(MulticastServer& server, uint32_t result) {
  if (result != ImageStatus::ImageChanged && result != ImageStatus::FileUnreadable) {
    return;
  }
  char16_t* name = nullptr;
  ImageProblem problem = ImageProblem::None;
  int openError = 0;
  {
    // The set's lock for the copy only: the log is written without it.
    CriticalSectionHold hold(server.files.criticalSection);
    name = duplicateString(server.files.problemFileName());
    problem = server.files.problem();
    openError = server.files.lastOpenError();
  }
  if (result == ImageStatus::ImageChanged) {
    logMessage(u"Image file %s changed during the multicast (%s): the multicast ends with result %u\n",
               name != nullptr ? name : u"", describeChange(problem), result);
  } else {
    char16_t cause[64];
    describeOpenError(openError, cause, sizeof cause / sizeof cause[0]);
    logMessage(u"Image file %s cannot be read (%s): the multicast ends with result %u\n",
               name != nullptr ? name : u"", cause, result);
  }
  release(name);
}

}  // namespace

void MulticastServer::runMulticast() {
  activePacketDelayTicks = packetDelayTicks;
  activePacketSize = packetSize;
  paused.store(false, std::memory_order_release);
  // Until the passes begin, any failure is a set-up failure: the clients are not told and
  // stay ready, unless the image itself failed: no later multicast could send it either.
  uint32_t result = MulticastResult::StoppedOrAlone;
  uint8_t* buffer = nullptr;
  if (activePacketSize < MinPacketSize) {
    logMessage(u"Packet size %u is too small\n", activePacketSize);
  } else if (activePacketSize > MaxPacketSize) {
    logMessage(u"Packet size %u is too large\n", activePacketSize);
  } else {
    buffer = static_cast<uint8_t*>(allocate(activePacketSize));
  }
  packetBuffer = buffer;
  // Unpaced datagrams go out in batches; without the room for one, one by one.
  if (buffer != nullptr && activePacketDelayTicks == 0) {
    dataBatch.reserve(activePacketSize);
  }
  bool opened = false;
  uint32_t status = ImageStatus::Success;
  if (buffer != nullptr) {
    // The set's lock: the session thread may be serving a data request through the set.
    CriticalSectionHold hold(files.criticalSection);
    // Every file is watched from the moment this multicast opens it; the start of the server
    // scanned and watched them already.
    files.watchForChanges();
    // Scanned, so that the exact end of the image is a place the set can stand at after
    // recasts at the end of a pass.
    files.scan();
    // Without the window the datagrams are read one by one, as the data requests are.
    files.reserveReadAhead(ImageFileSet::ReadAheadBytes);
    status = files.seekTo(0);
    // A scan that stopped at a file it could not open has not found the image's end: sending
    // the files before it would pass a part for the whole.
    if (status == ImageStatus::Success && files.scanEndStatus() != ImageStatus::FileMissing) {
      status = files.scanEndStatus();
    }
    opened = status == ImageStatus::Success;
    if (!opened) {
      const bool named = status == ImageStatus::FileUnreadable || status == ImageStatus::ImageChanged;
      logMessage(u"Error %u opening file %s\n", status,
                 named ? files.problemFileName() : (files.fileName() != nullptr ? files.fileName() : u""));
    }
  }
  if (opened && openGroupSocket()) {
    onStateChange(MulticastStarted);
    result = finalVerdict(*this, runPasses(*this));
    logImageProblem(*this, result);
    finishWithClients(*this, result);
  } else if (status == ImageStatus::ImageChanged || status == ImageStatus::FileUnreadable) {
    result = status;
    logImageProblem(*this, result);
    finishWithClients(*this, result);
  }
  packetBuffer = nullptr;
  // What a failed or stopped multicast left gathered is not sent.
  dataBatch.release();
  {
    // The set's lock: the session thread may be reading through the set right now.
    CriticalSectionHold hold(files.criticalSection);
    // The window stays for the next multicast (closing emptied it): a server that ran many
    // sessions would otherwise take and give back a megabyte each time, which the allocator
    // keeps resident after the first return anyway.
    files.closeFile();
  }
  lastMulticastResult.store(result, std::memory_order_release);
  onStateChange(MulticastStopped);
  release(buffer);
}

}  // namespace brantis
