#include "client/hole_repair.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "client/multicast_passes.h"
#include "client/seconds_text.h"
#include "protocol/byte_order.h"
#include "protocol/datagrams.h"

namespace brantis {

namespace {

// Data requests sent ahead of their replies while fetching over the connection.
constexpr uint32_t FetchesInFlight = 8;
constexpr uint32_t RecastRequestsPerSend = 64;
// A round that brings back less than 1/PoorYieldDivisor of what it asked for ends the recasts
// for this client (SessionState::repairsByConnection).
constexpr uint64_t PoorYieldDivisor = 2;

uint32_t listRecasts(SessionState& session, const ByteRange& pass) {
  const uint64_t step = session.packetSize - DataHeaderSize;
  uint32_t count = 0;
  std::lock_guard<std::mutex> hold(session.held.lock);
  uint64_t cursor = pass.start;
  ByteRange hole;
  while (count < session.settings.recastsPerRound && session.held.ranges.nextMissing(cursor, &hole) &&
         hole.start < pass.end) {
    const uint64_t end = hole.end < pass.end ? hole.end : pass.end;
    for (uint64_t position = hole.start; position < end && count < session.settings.recastsPerRound;
         position += step) {
      session.recastPositions[count++] = position;
    }
    cursor = end;
  }
  return count;
}

}  // namespace

bool recastPass(SessionState& session, const ByteRange& pass, ExitStatus* status) {
  if (session.repairsByConnection) {
    return true;
  }
  for (uint32_t round = 0; round < session.settings.recastRounds; ++round) {
    // Count holes only once what already sits in the socket has been taken in.
    session.receiver.waitDrained(session.receiver.requestDrain(), DrainWaitMs);
    const uint32_t count = listRecasts(session, pass);
    if (count == 0) {
      return true;
    }
    const uint64_t heldBefore = session.heldBytes();
    session.receiver.setRecastAwaited(true);
    uint8_t requests[RecastRequestsPerSend * 10];
    for (uint32_t first = 0; first < count; first += RecastRequestsPerSend) {
      const uint32_t batch = count - first < RecastRequestsPerSend ? count - first : RecastRequestsPerSend;
      for (uint32_t index = 0; index < batch; ++index) {
        buildRecastRequest(requests + index * 10, session.recastPositions[first + index]);
      }
      if (!session.connection.send(requests, batch * 10)) {
        *status = session.gone("asking for recasts");
        return false;
      }
    }
    if (!session.connection.send(requests, buildRecastRequest(requests, EndOfSeries))) {
      *status = session.gone("asking for recasts");
      return false;
    }
    session.report.lost += count;

    const uint64_t deadline = after(session.settings.timeoutMs);
    bool recastFinished = false;
    while (!recastFinished) {
      ServerMessage message;
      const Next next = session.nextMessage(deadline, &message);
      if (next == Next::Cancelled) {
        *status = ExitInterrupted;
        return false;
      }
      if (next == Next::Gone) {
        *status = session.gone("waiting for recasts");
        return false;
      }
      if (next == Next::TimedOut) {
        session.say(MessageKind::Warning, "no Recast finished within %s s; going on",
                    secondsText(session.settings.timeoutMs).text);
        break;
      }
      if (message.type == MsgRecastFinished) {
        recastFinished = true;
      } else if (!handleMulticastMessage(session, message, status)) {
        return false;
      } else if (session.finished) {
        session.receiver.setRecastAwaited(false);
        return true;
      }
      session.noteProgress(false);
    }
    // The server sends Recast finished after the recast datagrams; take in what still sits in
    // the socket before the round is closed, so those datagrams count as recast.
    if (recastFinished) {
      session.receiver.waitDrained(session.receiver.requestDrain(), DrainWaitMs);
    }
    session.receiver.setRecastAwaited(false);
    // A round that brought nothing would bring nothing again soon: the next pass (or the
    // repair over the connection) takes the rest.
    const uint64_t gained = session.heldBytes() - heldBefore;
    if (!recastFinished || gained == 0) {
      return true;
    }
    // Less than half of it back: this client's path is narrower than the stream.
    const uint64_t asked = static_cast<uint64_t>(count) * (session.packetSize - DataHeaderSize);
    if (gained < asked / PoorYieldDivisor) {
      session.repairsByConnection = true;
      session.say(MessageKind::Info,
                  "a round of recasts brought back %llu of %llu bytes: asking for no more recasts, the rest "
                  "comes over the control connection after the multicast",
                  static_cast<unsigned long long>(gained), static_cast<unsigned long long>(asked));
      return true;
    }
  }
  return true;
}

namespace {

// The data requests in flight, oldest first, and where the search for the next hole goes on.
struct FetchWindow {
  struct Request {
    uint64_t position;
    uint32_t count;
  };
  Request inFlight[FetchesInFlight];
  uint32_t first = 0;
  uint32_t pending = 0;
  uint64_t cursor = 0;
  bool more = true;
  bool said = false;
};

// Asks for the next holes until the window is full or none is left; false when a request could
// not be sent.
bool requestMore(SessionState& session, FetchWindow& window) {
  while (window.more && window.pending < FetchesInFlight) {
    ByteRange hole;
    {
      std::lock_guard<std::mutex> hold(session.held.lock);
      window.more = session.held.ranges.nextMissing(window.cursor, &hole);
      if (window.more && !window.said) {
        session.say(MessageKind::Info, "fetching %llu missing bytes over the control connection",
                    static_cast<unsigned long long>(session.held.ranges.missingBytes()));
        window.said = true;
      }
    }
    if (!window.more) {
      break;
    }
    const uint64_t length = hole.end - hole.start;
    const uint32_t count = static_cast<uint32_t>(length < MaxDataRequest ? length : MaxDataRequest);
    uint8_t request[DataRequestLength];
    if (!session.connection.send(request,
                                 buildDataRequest(request, hole.start, static_cast<uint16_t>(count)))) {
      return false;
    }
    window.inFlight[(window.first + window.pending) % FetchesInFlight] =
        FetchWindow::Request{hole.start, count};
    ++window.pending;
    window.cursor = hole.start + count;
  }
  return true;
}

// Checks a data reply against the oldest request and stores its bytes; ExitSuccess when they
// are stored and claimed.
ExitStatus storeReply(SessionState& session, const FetchWindow::Request& expected,
                      const ServerMessage& message) {
  if (message.length < DataReplyHeader || readLe64(message.bytes + 4) != expected.position ||
      message.length - DataReplyHeader != expected.count) {
    session.say(MessageKind::Error, "the server's data reply does not match the request at %llu",
                static_cast<unsigned long long>(expected.position));
    return ExitServerGone;
  }
  iovec piece{const_cast<uint8_t*>(message.bytes + DataReplyHeader), expected.count};
  const int error = session.target.store(expected.position, &piece, 1);
  if (error != 0) {
    session.say(MessageKind::Error, "cannot %s %s: %s",
                session.settings.mode == TargetMode::Restore ? "write" : "read", session.settings.target,
                strerror(error));
    return ExitTargetError;
  }
  {
    std::lock_guard<std::mutex> hold(session.held.lock);
    ByteRange claimed[MaxPiecesPerDatagram];
    session.held.ranges.claim(expected.position, expected.count, claimed, MaxPiecesPerDatagram);
  }
  session.report.tcpBytes += expected.count;
  return ExitSuccess;
}

}  // namespace

ExitStatus fetchHoles(SessionState& session) {
  FetchWindow window;
  for (;;) {
    if (!requestMore(session, window)) {
      return session.gone("fetching missing data");
    }
    if (window.pending == 0) {
      return ExitSuccess;
    }
    ServerMessage message;
    const Next next = session.nextMessage(after(session.settings.timeoutMs), &message);
    if (next == Next::Cancelled) return ExitInterrupted;
    if (next == Next::Gone) return session.gone("fetching missing data");
    if (next == Next::TimedOut) {
      session.say(MessageKind::Error, "the server sent no data within %s s",
                  secondsText(session.settings.timeoutMs).text);
      return ExitServerGone;
    }
    const FetchWindow::Request& expected = window.inFlight[window.first];
    if (isStatus(message, StatusDataUnavailable) || isStatus(message, StatusRefused)) {
      session.say(MessageKind::Error, "the server could not send the data at %llu",
                  static_cast<unsigned long long>(expected.position));
      return ExitIncomplete;
    }
    if (message.type != MsgData) {
      continue;
    }
    const ExitStatus stored = storeReply(session, expected, message);
    if (stored != ExitSuccess) {
      return stored;
    }
    window.first = (window.first + 1) % FetchesInFlight;
    --window.pending;
    session.noteProgress(false);
  }
}

}  // namespace brantis
