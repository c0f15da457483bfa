// The session thread's handling of the clients' control messages: the dispatcher that takes
// one message per client per pass, the authentication by an MD5 digest over the password and
// the client's own address, the session information, the ready, busy, recast and
// instructions reports, and single pieces of the image fetched over the control connection.
#include <sys/socket.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/wide_format.h"
#include "protocol/byte_order.h"
#include "protocol/client_digest.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/manifest_messages.h"
#include "protocol/md5.h"
#include "server/client_drop.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/peer_key.h"
#include "session/session_core.h"
#include "support/bounded_copy.h"

namespace brantis {

namespace {

constexpr uint32_t PassesPerDispatch = 64;
// Recast requests outside the pass that a client may send before it is dropped.
constexpr uint32_t RecastFaultLimit = 8;
// Our receiver asks at most 64 rounds per pass end, each one series.
constexpr uint32_t RecastSeriesPerPass = 128;
// All the series of a pass together name at most this many times its datagrams.
constexpr uint64_t RecastPassesOfPositions = 4;
constexpr uint32_t RefusalTextCapacity = 160;

// Whole seconds, a part of one counting as one.
uint32_t secondsUp(uint64_t ticks) {
  const uint64_t seconds = (ticks + CounterFrequency - 1) / CounterFrequency;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

void replyStatus(SessionCore& server, ClientSlot& slot, uint8_t code) REQUIRES_SHARED(server.clients) {
  uint8_t status[2];
  server.clients.queueMessage(slot, status, buildStatus(status, code));
}

// Compares without an early exit, so the reply time tells nothing about how much matched.
bool sameDigest(const uint8_t* left, const uint8_t* right) {
  uint8_t difference = 0;
  for (size_t i = 0; i < Md5DigestSize; ++i) {
    difference = static_cast<uint8_t>(difference | (left[i] ^ right[i]));
  }
  return difference == 0;
}

// One line for a refused authentication, at most one per address every few seconds; the reason
// is a format with one %u (seconds). The digest is never logged. A refusal that is logged is
// also posted as a client event, so the front-end's reports are bounded as the log is.
void logRefusal(SessionCore& server, const ClientSlot& slot, uint64_t now, ClientRefusal refusal,
                const char16_t* reason, uint32_t seconds) {
  uint32_t heldBack = 0;
  if (!server.authThrottle.mayLogRefusal(peerKeyOf(slot.peerAddress), now, &heldBack)) {
    return;
  }
  char16_t text[RefusalTextCapacity];
  formatWide(text, RefusalTextCapacity, reason, seconds);
  if (heldBack == 0) {
    logClientMessage(LogLevel::Warning, &slot, u"Authentication refused: %s\n", text);
  } else {
    logClientMessage(LogLevel::Warning, &slot,
                     u"Authentication refused: %s (%u refusals from this address not logged since)\n", text,
                     heldBack);
  }
  postClientEvent(slot, ClientRefused, refusal);
}

void answerSessionInformation(SessionCore& server, const uint8_t* message, ClientSlot& slot)
    REQUIRES_SHARED(server.clients) {
  const uint32_t length = message[0];
  if (length < SessionInfoMinLength) {
    replyStatus(server, slot, StatusRefused);
    return;
  }
  if (server.isMulticastRunning()) {
    // A client that waits for the multicast's end asks again and again: each answer gives it a
    // fresh bound on authenticating.
    restartAuthenticationClock(slot, readCounter());
    replyStatus(server, slot, StatusMulticastInProgress);
    return;
  }
  if (message[length - 1] != 0) {
    replyStatus(server, slot, StatusRefused);
    return;
  }
  if (!sessionNameMatches(reinterpret_cast<const char*>(message + 2), server.sessionName)) {
    replyStatus(server, slot, StatusNoSuchSession);
    return;
  }
  uint8_t information[MaxSessionInformation];
  const uint32_t informationLength =
      buildSessionInformation(information, server.packetSize,
                              static_cast<uint16_t>(server.multicastPort.load(std::memory_order_acquire)),
                              server.multicastAddressText);
  if (server.clients.queueMessage(slot, information, informationLength)) {
    setFlags(slot, InfoAckPending);
    postClientEvent(slot, ClientStateChanged);
  }
}

// How long the current pass is in datagrams: the most positions one series may name.
uint64_t datagramsOfPass(const SessionCore& server, uint64_t start, uint64_t end) {
  const uint64_t step = server.packetSize > DataHeaderSize ? server.packetSize - DataHeaderSize : 1;
  return (end - start) / step + ((end - start) % step != 0 ? 1 : 0);
}

// Whether the position is one the current pass can send again: inside its range and before
// the end of the image (known once the multicast has scanned the set).
bool isRecastable(SessionCore& server, uint64_t position, uint64_t start, uint64_t end) {
  if (position < start || position >= end) {
    return false;
  }
  // The set's lock, taken inside the shared gate as a data request takes it.
  const ImageFileSet::Access image(server.files);
  return !image->isScanned() || position < image->totalSize();
}

// A position the client cannot have. A few may be a client's stale view of the pass; one that
// keeps asking is dropped, so that it cannot keep the session thread busy for nothing.
void refuseRecast(SessionCore& server, uint32_t index) REQUIRES_SHARED(server.clients) {
  ClientSlot& slot = server.clients.clientSlots[index];
  if (++slot.recastFaults <= RecastFaultLimit) {
    return;
  }
  if (dropClient(server.clients, index, GoneMisbehaved)) {
    logClientMessage(LogLevel::Warning, &slot, u"Dropping client: %u recast requests outside the pass\n",
                     slot.recastFaults);
  }
}

// The bounds on what one client may ask for in a pass: positions per series, series and
// positions per pass. False when this request goes past one of them; the first time a bound
// acts in a pass (or a series) it is logged.
bool withinRecastBounds(SessionCore& server, ClientSlot& slot, uint64_t datagrams) {
  const uint32_t pass = server.multicast.currentPass();
  if (slot.recastPass != pass) {
    slot.recastPass = pass;
    slot.passSeries = 0;
    slot.passPositions = 0;
  }
  const bool newSeries = !hasFlags(slot, RecastRequested);
  // A series refused at its start stays refused to its end.
  if (!newSeries && slot.passSeries > RecastSeriesPerPass) {
    return false;
  }
  if (newSeries) {
    if (slot.passSeries >= RecastSeriesPerPass) {
      if (slot.passSeries++ == RecastSeriesPerPass) {
        logClientMessage(LogLevel::Warning, &slot, u"Ignoring recast series past %u in this pass\n",
                         RecastSeriesPerPass);
      }
      return false;
    }
    slot.seriesPositions = 0;
  }
  const uint64_t passBound = RecastPassesOfPositions * datagrams;
  if (slot.passPositions >= passBound) {
    if (slot.passPositions++ == passBound) {
      logClientMessage(LogLevel::Warning, &slot, u"Ignoring recast requests past %llu in this pass\n",
                       static_cast<unsigned long long>(passBound));
    }
    return false;
  }
  if (slot.seriesPositions >= datagrams) {
    if (slot.seriesPositions++ == datagrams) {
      logClientMessage(LogLevel::Warning, &slot, u"Ignoring recast requests past %llu in one series\n",
                       static_cast<unsigned long long>(datagrams));
    }
    return false;
  }
  if (newSeries) {
    ++slot.passSeries;
  }
  ++slot.seriesPositions;
  ++slot.passPositions;
  return true;
}

void noteRecastRequest(SessionCore& server, const uint8_t* message, uint32_t index)
    REQUIRES_SHARED(server.clients) {
  ClientSlot& slot = server.clients.clientSlots[index];
  if (message[0] != RecastRequestLength || !hasFlags(slot, Ready)) {
    return;
  }
  const uint64_t position = readLe64(message + 2);
  if (position == EndOfSeries) {
    if ((clearFlags(slot, RecastRequested) & RecastRequested) != 0) {
      server.clients.recastRequestCount.fetch_sub(1, std::memory_order_acq_rel);
      postClientEvent(slot, ClientStateChanged);
    }
    return;
  }
  // Served only from inside the pass: a listed position outside it could not be sent and
  // would have ended the multicast for every client.
  const Multicaster::PassRange range = server.multicast.passRange();
  const uint64_t start = range.start;
  const uint64_t end = range.end;
  if (!isRecastable(server, position, start, end)) {
    refuseRecast(server, index);
    return;
  }
  const bool withinBounds = withinRecastBounds(server, slot, datagramsOfPass(server, start, end));
  // An ignored request opens the series all the same: the client waits for Recast finished
  // once it ends it, and one ignored whole would otherwise wait for a notice never sent. A
  // series that never ends is still dropped, since only accepted requests restart the
  // client's clock.
  if (!hasFlags(slot, RecastRequested) &&
      (setFlags(slot, RecastRequested | RecastPending) & RecastRequested) == 0) {
    server.clients.recastRequestCount.fetch_add(1, std::memory_order_acq_rel);
    server.multicast.noteRecastWaiting();
  }
  if (!withinBounds) {
    return;
  }
  const int64_t now = static_cast<int64_t>(readCounter());
  storeTime(slot.acknowledgeClock, now);
  server.multicast.listRecast(position, now);
  incrementCounter(slot.lostCount);
  postClientEvent(slot, RecastCounted);
}

void noteBusy(SessionCore& server, ClientSlot& slot) {
  if ((loadFlags(slot) & (Ready | Busy)) != Ready) {
    return;
  }
  if ((setFlags(slot, Busy) & Busy) == 0) {
    server.clients.busyCount.fetch_add(1, std::memory_order_acq_rel);
    incrementCounter(slot.waitCount);
    postClientEvent(slot, ClientReportedBusy);
  }
}

void noteNotBusy(SessionCore& server, ClientSlot& slot) {
  if (!hasFlags(slot, Ready | Busy)) {
    return;
  }
  if ((clearFlags(slot, Busy) & Busy) != 0) {
    // A busy client owes its acknowledgements for as long as it is busy; the time it may take
    // runs again from here.
    storeTime(slot.acknowledgeClock, static_cast<int64_t>(readCounter()));
    server.clients.busyCount.fetch_sub(1, std::memory_order_acq_rel);
    postClientEvent(slot, ClientReportedNotBusy);
  }
}

void noteReady(SessionCore& server, ClientSlot& slot) REQUIRES_SHARED(server.clients) {
  if (server.isMulticastRunning()) {
    replyStatus(server, slot, StatusMulticastInProgress);
    return;
  }
  if (!slot.authenticated) {
    replyStatus(server, slot, StatusRefused);
    return;
  }
  if ((setFlags(slot, Ready) & Ready) == 0) {
    postClientEvent(slot, ClientBecameReady);
    server.signal(SessionReadyBit);
  }
}

void noteAcknowledge(ClientSlot& slot) {
  if ((clearFlags(slot, InfoAckPending) & InfoAckPending) != 0 ||
      (clearFlags(slot, MulticastAckPending) & MulticastAckPending) != 0) {
    postClientEvent(slot, ClientStateChanged);
  }
}

void takeInstructions(SessionCore& server, const uint8_t* message, ClientSlot& slot)
    REQUIRES_SHARED(server.clients) {
  if (message[0] != InstructionsLength || !hasFlags(slot, InstructionsPending)) {
    return;
  }
  const uint32_t sequence = readLe32(message + 2);
  const uint64_t start = readLe64(message + 6);
  const uint64_t length = readLe64(message + 14);
  if (!server.multicast.takeInstructions(server.clients, sequence, start, length)) {
    // A late answer to an earlier request: the multicast has moved on to another client.
    clearFlags(slot, InstructionsPending);
    postClientEvent(slot, ClientStateChanged);
  }
}

// Outside the protocol: the transport sees the connection end and removes the client.
void shutDownClient(SessionCore& server, uint32_t index) REQUIRES_SHARED(server.clients) {
  const Socket socket = socketOf(server.clients.sockets[index]);
  if (socket != InvalidSocket) {
    shutdown(socket, SHUT_RDWR);
  }
}

// The message holds message[0] bytes, 2 to 64.
void handleMessage(SessionCore& server, uint32_t index, const uint8_t* message)
    REQUIRES_SHARED(server.clients) {
  ClientSlot& slot = server.clients.clientSlots[index];
  switch (message[1]) {
    case MsgAuthenticate:
      server.authenticate(message, slot);
      return;
    case MsgSessionInfoRequest:
      answerSessionInformation(server, message, slot);
      return;
    case MsgRecastRequest:
      noteRecastRequest(server, message, index);
      return;
    case MsgBusy:
      noteBusy(server, slot);
      return;
    case MsgNotBusy:
      noteNotBusy(server, slot);
      return;
    case MsgDataRequest:
      server.serveDataRequest(message, slot);
      return;
    case MsgReady:
      noteReady(server, slot);
      return;
    case MsgAcknowledge:
      noteAcknowledge(slot);
      return;
    case MsgInstructions:
      takeInstructions(server, message, slot);
      return;
    default:
      shutDownClient(server, index);
      return;
  }
}

// A client whose outbox is above its bound is not reading it: its requests wait in its inbox
// until the send thread has brought the outbox down and wakes the session thread. The outbox
// lock is taken on its own, for the look.
bool outboxIsFull(ClientSlot& slot) {
  LockedBuffer* outbox = slot.outbox;
  if (outbox == nullptr) {
    return false;
  }
  CriticalSectionHold hold(outbox->criticalSection);
  return outbox->length() > OutboxHoldBytes;
}

// Takes the first message off the slot's inbox into `message` (at most 64 bytes) and
// returns how many bytes of it were copied; 0 when the inbox is empty. L bytes leave the
// inbox, all of it when fewer remain or when L is 0 (the framing is lost).
uint32_t takeMessage(ClientSlot& slot, uint8_t (&message)[MaxClientMessage], bool* remains) {
  LockedBuffer* inbox = slot.inbox;
  if (inbox == nullptr) {
    return 0;
  }
  // The inbox's lock keeps the accept-and-receive thread's appends away while the front is
  // taken; nothing else is taken while it is held.
  CriticalSectionHold hold(inbox->criticalSection);
  const uint32_t available = inbox->length();
  if (available == 0) {
    return 0;
  }
  const uint32_t length = inbox->storage()[0];
  const uint32_t taken = length == 0 || length > available ? available : length;
  const uint32_t copied = taken < MaxClientMessage ? taken : MaxClientMessage;
  std::memcpy(message, inbox->storage(), copied);
  inbox->consumeFront(taken);
  *remains = inbox->length() != 0;
  return copied;
}

// The client with this id, or null when it has gone. Under the shared gate.
ClientSlot* slotOfClient(ClientTable& clients, uint64_t clientId) REQUIRES_SHARED(clients) {
  for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
    if (clients.clientSlots[index].clientId == clientId) {
      return &clients.clientSlots[index];
    }
  }
  return nullptr;
}

// What an attempt meets before its digest is looked at, checked again when a held one has its
// turn: a running multicast, and a locked address. True when it was answered.
bool refusedBeforeCheck(SessionCore& server, ClientSlot& slot, uint64_t now) REQUIRES_SHARED(server.clients) {
  if (server.isMulticastRunning()) {
    // A client told to wait for the multicast's end gets a fresh bound on authenticating.
    restartAuthenticationClock(slot, now);
    replyStatus(server, slot, StatusMulticastInProgress);
    return true;
  }
  // A refused attempt is answered as a wrong password is, whatever the reason: the reply
  // tells a guesser nothing, not even whether its digest was checked.
  uint64_t lockLeft = 0;
  // Each refusal is logged and reported before the reply goes out: a refused client may close
  // its connection as soon as it reads the reply, and its removal must not overtake the
  // refusal on the way to the front-end.
  if (!server.authThrottle.isLocked(peerKeyOf(slot.peerAddress), now, &lockLeft)) {
    return false;
  }
  server.guessBudget.noteUnchecked(now);
  logRefusal(server, slot, now, RefusedLockedOut,
             u"too many wrong passwords from this address, attempts refused unchecked for %u s more",
             secondsUp(lockLeft));
  replyStatus(server, slot, StatusRefused);
  return true;
}

// An attempt that found no turn among the checks: refused without a look at its digest.
void refuseUnchecked(SessionCore& server, ClientSlot& slot, uint64_t now) REQUIRES_SHARED(server.clients) {
  server.authThrottle.noteTurnedAway(peerKeyOf(slot.peerAddress), now);
  logRefusal(server, slot, now, RefusedLockedOut,
             u"password checks are busy with guesses from many addresses, refused unchecked after a wait "
             u"of at most %u s",
             HoldLimitMs / 1000);
  replyStatus(server, slot, StatusRefused);
}

// The digest, the replay and, when both hold, the client's acceptance.
void checkDigest(SessionCore& server, const uint8_t* message, ClientSlot& slot, uint64_t now)
    REQUIRES_SHARED(server.clients) {
  const PeerKey peer = peerKeyOf(slot.peerAddress);
  uint8_t digest[Md5DigestSize];
  if (!computeClientDigest(server.password, slot.peerAddress, digest) ||
      !sameDigest(digest, message + DigestOffset)) {
    const FailureOutcome outcome = server.authThrottle.noteFailure(peer, now);
    server.guessBudget.noteWrong(outcome.previousFailure, now);
    if (outcome.lockTicks == 0) {
      logRefusal(server, slot, now, RefusedWrongPassword, u"wrong password", 0);
    } else {
      logRefusal(server, slot, now, RefusedWrongPassword,
                 u"wrong password; attempts from this address refused unchecked for %u s",
                 secondsUp(outcome.lockTicks));
    }
    replyStatus(server, slot, StatusRefused);
    return;
  }
  if (server.authThrottle.isReplay(slot.peerAddress, digest, slot.clientId, now)) {
    logRefusal(server, slot, now, RefusedReplay,
               u"its digest was accepted from this address and port before (a replay)", 0);
    replyStatus(server, slot, StatusRefused);
    return;
  }
  server.authThrottle.noteAccepted(slot.peerAddress, digest, slot.clientId, now);
  server.guessBudget.giveBack();
  // The text ends at its NUL or at the end of the message, whichever comes first.
  const uint32_t textRoom = message[0] - ProgramOffset;
  copyBounded(slot.program, reinterpret_cast<const char*>(message + ProgramOffset),
              textRoom < MaxProgramText ? textRoom : MaxProgramText);
  if (message[OperationOffset] == OperationValidate) {
    setFlags(slot, OpValidate);
  } else if (message[OperationOffset] == OperationRestore) {
    setFlags(slot, OpRestore);
  }
  markAuthenticated(slot);
  postClientEvent(slot, ClientAuthenticated);
  replyStatus(server, slot, StatusAccepted);
}

}  // namespace

void SessionCore::dispatchMessages() {
  bool more = true;
  for (uint32_t pass = 0; more; ++pass) {
    if (pass == PassesPerDispatch) {
      // Clients that keep sending must not keep the session thread from its other bits (the
      // stop above all): it comes back here at once, after it has looked at them.
      signal(MessageArrivedBit);
      return;
    }
    more = false;
    // Shared: the slots keep their places while their messages are handled; only the
    // accept-and-receive thread adds and removes slots, exclusively. Handlers therefore
    // never take the gate again (clearReadyFlags runs inside this hold).
    SharedHold hold(clients);
    for (uint32_t index = 1; index < clients.clientSlots.count(); ++index) {
      ClientSlot& slot = clients.clientSlots[index];
      // Held back, it does not count as more work: the session thread would only spin on it.
      // So is a client whose authentication waits for its turn: its next messages wait behind it.
      if (outboxIsFull(slot) || guessBudget.holds(slot.clientId)) {
        continue;
      }
      uint8_t message[MaxClientMessage] = {};
      bool remains = false;
      const uint32_t copied = takeMessage(slot, message, &remains);
      more = more || remains;
      // A message without a type byte, or one that is not whole, is dropped; so is anything
      // from a connection that is already going, which could only leave stale state behind.
      if (copied < 2 || copied != message[0] || hasFlags(slot, Dropping)) {
        continue;
      }
      handleMessage(*this, index, message);
    }
  }
}

void SessionCore::authenticate(const uint8_t* message, ClientSlot& slot) {
  const uint32_t length = message[0];
  if (length < AuthenticateMinLength) {
    replyStatus(*this, slot, StatusRefused);
    return;
  }
  const uint64_t now = readCounter();
  if (refusedBeforeCheck(*this, slot, now)) {
    return;
  }
  const PeerKey peer = peerKeyOf(slot.peerAddress);
  HeldAttempt displaced;
  switch (guessBudget.admit(authThrottle.standingOf(peer), slot.clientId, message, now, &displaced)) {
    case Admission::CheckNow:
      checkDigest(*this, message, slot, now);
      return;
    case Admission::Held:
      // Its reply waits for its turn (serveHeldAuthentications); a worse one it displaced is
      // refused now, and that client's next messages may be taken again.
      if (displaced.used) {
        ClientSlot* other = slotOfClient(clients, displaced.clientId);
        if (other != nullptr && !hasFlags(*other, Dropping)) {
          refuseUnchecked(*this, *other, now);
        }
        signal(MessageArrivedBit);
      }
      return;
    case Admission::Refused:
      refuseUnchecked(*this, slot, now);
      return;
  }
}

void SessionCore::serveHeldAuthentications() {
  const uint64_t now = readCounter();
  bool served = false;
  if (guessBudget.holdsAny()) {
    // Shared, as for the dispatch: the held attempts' slots keep their places.
    SharedHold hold(clients);
    HeldAttempt attempt;
    for (uint32_t turn = 0; turn < HeldAttempts; ++turn) {
      const Release release = guessBudget.release(now, &attempt);
      if (release == Release::None) {
        break;
      }
      served = true;
      ClientSlot* slot = slotOfClient(clients, attempt.clientId);
      if (slot == nullptr || hasFlags(*slot, Dropping)) {
        if (release == Release::Check) {
          guessBudget.giveBack();
        }
        continue;
      }
      if (release == Release::Expired) {
        refuseUnchecked(*this, *slot, now);
      } else if (refusedBeforeCheck(*this, *slot, now)) {
        guessBudget.giveBack();
      } else {
        checkDigest(*this, attempt.message, *slot, now);
      }
    }
  }
  // The clients whose attempts were held may have more messages waiting behind them.
  if (served) {
    signal(MessageArrivedBit);
  }
  GuessReport report;
  if (guessBudget.takeReport(now, &report)) {
    logMessage(
        LogLevel::Warning,
        u"Password guesses from %u addresses in the last %u s: checking at most %u a second (%u checked, "
        u"%u refused unchecked).\n",
        report.addresses, report.seconds, CheckedGuessesPerSecond, report.checked, report.unchecked);
  }
}

void SessionCore::serveDataRequest(const uint8_t* message, ClientSlot& slot) {
  if (message[0] != DataRequestLength || !slot.authenticated) {
    replyStatus(*this, slot, StatusRefused);
    return;
  }
  const uint64_t position = readLe64(message + 2);
  const uint32_t count = readLe16(message + 10);
  // The reply's length field has 15 bits.
  if (count > MaxDataRequest) {
    replyStatus(*this, slot, StatusDataUnavailable);
    return;
  }
  uint64_t pieceOffset = 0;
  const ManifestRequest kind = classifyDataRequest(position, static_cast<uint16_t>(count), &pieceOffset);
  // With the manifest off, the discovery is read as what it is to a server without the
  // extension: a request past the image.
  if (kind == ManifestRequest::Discovery && manifest.enabled) {
    slot.manifestDiscovered = true;
    uint8_t capabilities[DataReplyHeader + ManifestCapabilitiesLength];
    buildDataReplyHeader(capabilities, position, ManifestCapabilitiesLength);
    buildManifestCapabilities(capabilities + DataReplyHeader, manifest.capabilities());
    clients.queueMessage(slot, capabilities, sizeof(capabilities));
    return;
  }
  auto* reply = static_cast<uint8_t*>(allocate(DataReplyHeader + count));
  if (reply == nullptr) {
    replyStatus(*this, slot, StatusDataUnavailable);
    return;
  }
  if (kind == ManifestRequest::Piece && slot.manifestDiscovered) {
    const uint32_t copied = manifest.copyRecords(pieceOffset, reply + DataReplyHeader, count);
    if (copied != 0) {
      buildDataReplyHeader(reply, position, copied);
      clients.queueMessage(slot, reply, DataReplyHeader + copied);
    } else {
      replyStatus(*this, slot, StatusDataUnavailable);
    }
    release(reply);
    return;
  }
  // The set's lock is taken inside: the multicast thread's stream is back where the
  // multicast left it when the lock is left.
  const bool served = files.readDetached(position, reply + DataReplyHeader, count);
  if (served) {
    buildDataReplyHeader(reply, position, count);
    clients.queueMessage(slot, reply, DataReplyHeader + count);
  } else {
    replyStatus(*this, slot, StatusDataUnavailable);
  }
  release(reply);
}

}  // namespace brantis
