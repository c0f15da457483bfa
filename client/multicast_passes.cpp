#include "client/multicast_passes.h"

#include <cerrno>
#include <cstring>

#include "client/hole_repair.h"
#include "client/received_datagram.h"
#include "client/seconds_text.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/datagrams.h"

namespace brantis {

namespace {

// The receive thread reports Busy with the ring this full, and Not busy once it is this empty.
constexpr uint32_t HighWaterPercent = 75;
constexpr uint32_t LowWaterPercent = 25;
constexpr uint32_t RingBytes = 32u << 20;
constexpr uint32_t MinRingEntries = 16;
// Holes separated by held stretches shorter than this are asked for as one range: each range
// asked is a pass (announcement, acknowledgements, pass end, recast rounds), and with many
// small holes, as a delta restore of scattered changed blocks has, those would dominate. The
// held bytes in between come again and are not written. Measured with 5 delta clients on a
// 1 GiB image over loopback, a pass costs about 12 ms, some 1.4 MiB of a gigabit stream: 2 MiB
// bridges a single held block between two holes and no more (10 % of the blocks changed: the
// multicast 7-16 % shorter for 0.8 % of the image more on the wire; 4 MiB: 20-27 % shorter for
// 5 % more; 2 % changed: the same time within the noise, 2.08 % of the image on the wire).
constexpr uint64_t MergeGapBytes = uint64_t{2} << 20;

// Reached through the receiver's settings with the session as context, so the session must outlive
// the receive thread.
void reportBusy(void* context, bool busy) {
  auto& session = *static_cast<SessionState*>(context);
  // A failed send shows as a lost connection on the control thread.
  session.sendSimple(busy ? MsgBusy : MsgNotBusy);
}

bool answerInstructions(SessionState& session, uint32_t sequence) {
  ByteRange hole{~uint64_t{0}, ~uint64_t{0}};
  bool missing = false;
  {
    std::lock_guard<std::mutex> hold(session.held.lock);
    // Repairing by connection, the client steers onward: its holes behind come at the end.
    missing = session.held.ranges.nextMissingSpan(session.repairsByConnection ? session.seenEnd : 0,
                                                  MergeGapBytes, &hole);
  }
  uint8_t answer[InstructionsLength];
  const uint64_t start = missing ? hole.start : EndOfSeries;
  const uint64_t length = missing ? hole.end - hole.start : 0;
  return session.connection.send(answer, buildInstructions(answer, sequence, start, length));
}

// Judges the replies that follow sendReady. A multicast-in-progress status is only remembered; the
// state is decided when the reply to the one-byte request arrives, because that request was sent
// behind the Ready.
bool confirmReady(SessionState& session, const ServerMessage& message, ExitStatus* status) {
  if (isStatus(message, StatusMulticastInProgress)) {
    session.readyRefusedSeen = true;
    return true;
  }
  if (isStatus(message, StatusRefused)) {
    session.say(MessageKind::Error, "the server refused the ready request");
    *status = ExitRefused;
    return false;
  }
  // The marker's reply is one byte of data at position 0, or data unavailable when the image has
  // no such byte.
  const bool markerReply = (message.type == MsgData && message.length == DataReplyHeader + 1 &&
                            readLe64(message.bytes + 4) == 0) ||
                           isStatus(message, StatusDataUnavailable);
  // Other messages decide nothing, so the client stays in Confirming and waits on.
  if (!markerReply) {
    return true;
  }
  if (!session.readyRefusedSeen) {
    session.ready = SessionState::ReadyState::Ready;
    return true;
  }
  // The Ready came while another multicast ran: ask again once it may have ended.
  session.ready = SessionState::ReadyState::Refused;
  if (session.busyTimedOut()) {
    *status = ExitTimedOut;
    return false;
  }
  // The wait may go through many retries, but it is announced once.
  if (!session.busyWaitSaid) {
    session.say(MessageKind::Info, "a multicast is in progress on the server; waiting for it to end");
    session.busyWaitSaid = true;
  }
  session.readyRetryAt = after(RetryMs);
  return true;
}

bool sendReady(SessionState& session) {
  // Ready, then a one-byte data request whose reply tells, by coming first or after a 131,
  // whether the Ready was taken.
  uint8_t messages[SimpleMessageLength + DataRequestLength];
  buildSimpleClientMessage(messages, MsgReady);
  buildDataRequest(messages + SimpleMessageLength, 0, 1);
  session.ready = SessionState::ReadyState::Confirming;
  // Clearing this ties the next refusal to the new attempt. A leftover from the previous one would
  // make a Ready that was taken look refused.
  session.readyRefusedSeen = false;
  session.readyRetryAt = 0;
  return session.connection.send(messages, sizeof(messages));
}

// Handles the queued announcements and pass ends in order, acknowledging those that the pass
// tracking accepts. It returns false only with *status set, and leaves the remaining events alone
// once the session is finished.
bool handleGroupEvents(SessionState& session, ExitStatus* status) {
  GroupEvent events[DatagramReceiver::EventCapacity];
  const uint32_t count = session.receiver.takeEvents(events, DatagramReceiver::EventCapacity);
  for (uint32_t index = 0; index < count && !session.finished; ++index) {
    const GroupEvent& event = events[index];
    if (event.kind == GroupEventKind::Announcement) {
      session.multicastSeen = true;
      // A repeat of the open pass's announcement is the server waiting for someone: no advance.
      if (!session.passes.onAnnouncement(event.position, event.length)) {
        continue;
      }
      session.advanced();
      if (!session.sendSimple(MsgAcknowledge)) {
        *status = session.gone("acknowledging an announcement");
        return false;
      }
      continue;
    }
    ByteRange pass;
    // A pass end that is not accepted brings neither a recast nor an acknowledgement.
    if (!session.passes.onPassEnd(event.position, session.imageSize, &pass)) {
      continue;
    }
    // This mark only moves forward. A client that repairs by connection searches for holes from
    // here, so lowering it would steer the server back to ground already covered.
    if (pass.end > session.seenEnd) {
      session.seenEnd = pass.end;
    }
    // The holes of the pass are worked on before its end is acknowledged. The recast may also see
    // the multicast finish, in which case no acknowledgement is sent.
    if (!recastPass(session, pass, status)) {
      return false;
    }
    session.advanced();
    if (!session.finished && !session.sendSimple(MsgAcknowledge)) {
      *status = session.gone("acknowledging the end of a pass");
      return false;
    }
  }
  return true;
}

bool stalled(SessionState& session, uint64_t current) {
  const uint64_t data = session.receiver.counts().dataDatagrams;
  if (data != session.dataSeen || session.receiver.busy()) {
    session.dataSeen = data;
    session.lastAdvance = current;
  }
  if (!session.multicastSeen || session.settings.stallTimeoutMs == 0 || current < session.lastAdvance ||
      current - session.lastAdvance <= static_cast<uint64_t>(session.settings.stallTimeoutMs) * TicksPerMs) {
    return false;
  }
  if (session.passes.passOpen()) {
    session.say(
        MessageKind::Error,
        "no data and no end of the pass from the server for %s s while waiting for the pass to go on; "
        "giving up (--stall-timeout)",
        secondsText(session.settings.stallTimeoutMs).text);
  } else {
    session.say(
        MessageKind::Error,
        "no new pass and no Multicast finished from the server for %s s while waiting for the next pass; "
        "giving up (--stall-timeout)",
        secondsText(session.settings.stallTimeoutMs).text);
  }
  return true;
}

}  // namespace

// Allocates the recast list and the ring, then starts the two threads that share the ring. Packet
// size, image size, group socket and connection must be in place beforehand, as the receiver's
// settings are filled from them.
ExitStatus startThreads(SessionState& session) {
  session.recastPositions =
      static_cast<uint64_t*>(allocate(sizeof(uint64_t) * (session.settings.recastsPerRound + 1)));
  // However large the datagrams, the ring stays within a bound of memory. Its buffers take
  // the markers whole too, which are longer than the data datagrams of a small packet size.
  const uint32_t bufferSize = largestDatagram(session.packetSize);
  // Buffers of 1500 bytes would give 22369 entries. The configured count can lower that, but not
  // below MinRingEntries.
  uint32_t entries = RingBytes / bufferSize;
  if (entries > session.settings.ringEntries) {
    entries = session.settings.ringEntries;
  }
  if (session.recastPositions == nullptr ||
      !session.ring.create(entries < MinRingEntries ? MinRingEntries : entries, bufferSize)) {
    session.say(MessageKind::Error, "out of memory for the receive buffers");
    return ExitFailure;
  }
  ReceiverSettings receiving;
  receiving.socket = session.group.socket;
  receiving.server = session.connection.peerAddress();
  receiving.imageSize = session.imageSize;
  receiving.packetSize = session.packetSize;
  receiving.held = &session.held;
  receiving.ring = &session.ring;
  // The product is formed in 64 bits so that a large capacity cannot overflow it. A ring of 16
  // entries gets the marks 12 and 4.
  receiving.highWater =
      static_cast<uint32_t>(static_cast<uint64_t>(session.ring.capacity()) * HighWaterPercent / 100);
  receiving.lowWater =
      static_cast<uint32_t>(static_cast<uint64_t>(session.ring.capacity()) * LowWaterPercent / 100);
  // A mark of 0, which rounding down gives for a capacity of 1, would be reached even by an empty
  // ring.
  if (receiving.highWater == 0) {
    receiving.highWater = 1;
  }
  receiving.reportBusy = &reportBusy;
  receiving.busyContext = &session;
  receiving.dropFraction = session.settings.dropFraction;
  receiving.dropSeed = session.settings.dropSeed;
  // The writer starts first, so the ring has a consumer before the receiver can publish anything.
  if (!session.writer.start(session.ring, session.target, session.settings.writeDelayUs) ||
      !session.receiver.start(receiving)) {
    session.say(MessageKind::Error, "cannot start the receive and writer threads");
    return ExitFailure;
  }
  return ExitSuccess;
}

// Instruction requests and the finish message are handled in whatever ready state the client is;
// other messages count only while a Ready is being confirmed and are otherwise ignored. False
// means the session must end with *status.
bool handleMulticastMessage(SessionState& session, const ServerMessage& message, ExitStatus* status) {
  if (message.type == MsgInstructionsRequest && message.length == InstructionsRequestLength) {
    // Only ready clients are asked: this one is, whatever the confirmation said.
    session.ready = SessionState::ReadyState::Ready;
    session.multicastSeen = true;
    session.advanced();
    // The request's sequence number goes back unchanged in the answer.
    if (!answerInstructions(session, readLe32(message.bytes + 2))) {
      *status = session.gone("answering an instructions request");
      return false;
    }
  } else if (message.type == MsgMulticastFinished && message.length == MulticastFinishedLength) {
    // This flag ends the loops. The server's result goes into the report and does not change the
    // status returned by receiveMulticast.
    session.finished = true;
    session.report.multicastFinished = true;
    session.report.multicastResult = readLe32(message.bytes + 2);
  } else if (session.ready == SessionState::ReadyState::Confirming) {
    return confirmReady(session, message, status);
  }
  return true;
}

ExitStatus receiveMulticast(SessionState& session) {
  session.readyTime = now();
  session.lastAdvance = session.readyTime;
  session.report.transferStarted = true;
  if (!sendReady(session)) {
    return session.gone("sending Ready");
  }
  session.say(MessageKind::Info, "ready; waiting for the multicast");
  SocketWaitEntry entries[2] = {{session.connection.socket(), SocketWaitReadable, 0},
                                {session.receiver.eventDescriptor(), SocketWaitReadable, 0}};
  ExitStatus status = ExitSuccess;
  while (!session.finished) {
    if (session.cancelled()) {
      return ExitInterrupted;
    }
    if (session.writer.error() != 0) {
      session.say(MessageKind::Error, "cannot %s %s: %s",
                  session.settings.mode == TargetMode::Restore ? "write" : "read", session.settings.target,
                  strerror(session.writer.error()));
      return ExitTargetError;
    }
    if (session.ready == SessionState::ReadyState::Ready) {
      if (!handleGroupEvents(session, &status)) {
        return status;
      }
    } else if (session.ready == SessionState::ReadyState::Refused) {
      // Another multicast on the group: its data is this image too, but its passes are not
      // this client's to acknowledge.
      GroupEvent events[DatagramReceiver::EventCapacity];
      session.receiver.takeEvents(events, DatagramReceiver::EventCapacity);
    }
    for (;;) {
      ServerMessage message;
      const ReadStatus read = session.connection.receive(0, &message);
      if (read == ReadStatus::TimedOut) {
        break;
      }
      if (read != ReadStatus::Message) {
        return session.gone("receiving the multicast");
      }
      if (!handleMulticastMessage(session, message, &status)) {
        return status;
      }
      if (session.finished) {
        break;
      }
    }
    if (session.finished) {
      break;
    }
    const uint64_t current = now();
    if (session.ready == SessionState::ReadyState::Refused && current >= session.readyRetryAt &&
        !sendReady(session)) {
      return session.gone("sending Ready");
    }
    if (!session.multicastSeen && session.settings.startTimeoutMs != 0 &&
        current - session.readyTime > static_cast<uint64_t>(session.settings.startTimeoutMs) * TicksPerMs) {
      session.say(MessageKind::Error, "the multicast did not start within %s s",
                  secondsText(session.settings.startTimeoutMs).text);
      return ExitTimedOut;
    }
    if (stalled(session, current)) {
      return ExitTimedOut;
    }
    session.noteProgress(false);
    // While the Ready is being confirmed, group events wait in their queue: leave their
    // descriptor out, or it would wake this loop at once.
    waitForSockets(entries, session.ready == SessionState::ReadyState::Confirming ? 1 : 2,
                   static_cast<int32_t>(session.settings.progressIntervalMs));
  }
  return ExitSuccess;
}

}  // namespace brantis
