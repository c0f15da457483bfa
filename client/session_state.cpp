/*
 * Carries the steps the stages of a session share: waiting, control messages, progress reports and
 * the final teardown. Replies come through nextMessage, which exchange repeats until its filter
 * accepts one or the wait ends. The waits measure a deadline in clock ticks and look at the cancel
 * flag on each pass, in slices of at most 100 ms.
 */
#include "client/session_state.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "client/seconds_text.h"
#include "platform/memory.h"

namespace brantis {

namespace {

// Waits are cut into slices this long, so that a cancel is seen soon.
constexpr uint32_t SliceMs = 100;

}  // namespace

// The threads stop first: this body closes the socket and frees the arrays before any member is
// destroyed, so the member order alone would act too late.
SessionState::~SessionState() {
  receiver.stop();
  writer.stop();
  if (group.socket != InvalidSocket) {
    closeSocket(group.socket);
  }
  release(recastPositions);
  release(blockDigests);
  release(blockZeros);
}

void SessionState::say(MessageKind kind, const char* format, ...) {
  if (settings.messages == nullptr) {
    return;
  }
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  settings.messages(settings.messageContext, kind, text);
}

bool SessionState::pause(uint32_t milliseconds) {
  const uint64_t deadline = after(milliseconds);
  while (!cancelled()) {
    const uint64_t current = now();
    if (current >= deadline) {
      return true;
    }
    // The added 1 keeps a last fraction of a millisecond from becoming a sleep of 0 and a busy
    // loop.
    const uint64_t left = (deadline - current) / TicksPerMs + 1;
    sleepMilliseconds(left < SliceMs ? static_cast<uint32_t>(left) : SliceMs);
  }
  return false;
}

bool SessionState::sendSimple(uint8_t type) {
  uint8_t message[SimpleMessageLength];
  return connection.send(message, buildSimpleClientMessage(message, type));
}

Next SessionState::nextMessage(uint64_t deadline, ServerMessage* message) {
  for (;;) {
    if (cancelled()) {
      return Next::Cancelled;
    }
    const uint64_t current = now();
    // Rounded up, so left is 0 only once the deadline has passed: 0.3 ms still waits 1 ms. Even
    // then one receive with a wait of 0 is made, and a message it returns wins over the timeout.
    const uint64_t left = current >= deadline ? 0 : (deadline - current + TicksPerMs - 1) / TicksPerMs;
    const ReadStatus status =
        connection.receive(static_cast<int32_t>(left < SliceMs ? left : SliceMs), message);
    if (status == ReadStatus::Message) {
      return Next::Message;
    }
    if (status == ReadStatus::Closed || status == ReadStatus::Garbled) {
      return Next::Gone;
    }
    if (left == 0) {
      return Next::TimedOut;
    }
  }
}

ExitStatus SessionState::gone(const char* doing) {
  say(MessageKind::Error, "the connection to the server was lost while %s", doing);
  return ExitServerGone;
}

Next SessionState::exchange(const uint8_t* request, uint32_t length, ReplyFilter wanted,
                            ServerMessage* reply) {
  if (!connection.send(request, length)) {
    return Next::Gone;
  }
  // Set once, so messages passed over do not lengthen the wait.
  const uint64_t deadline = after(settings.timeoutMs);
  for (;;) {
    const Next next = nextMessage(deadline, reply);
    if (next != Next::Message || wanted(*reply)) {
      return next;
    }
  }
}

// busyDeadline must be set beforehand: its initial 0 counts as already past.
bool SessionState::busyTimedOut() {
  if (now() < busyDeadline) {
    return false;
  }
  say(MessageKind::Error, "a multicast was still in progress after %s s; try again when it has ended",
      secondsText(settings.busyTimeoutMs).text);
  return true;
}

uint64_t SessionState::heldBytes() {
  std::lock_guard<std::mutex> hold(held.lock);
  return held.ranges.heldBytes();
}

// Takes held.lock itself, so the caller must not hold it. A forced report also restarts the
// interval.
void SessionState::noteProgress(bool force) {
  if (settings.progress == nullptr) {
    return;
  }
  const uint64_t current = now();
  if (!force && current - lastProgress < static_cast<uint64_t>(settings.progressIntervalMs) * TicksPerMs) {
    return;
  }
  lastProgress = current;
  ProgressSnapshot snapshot{};
  snapshot.imageSize = imageSize;
  {
    std::lock_guard<std::mutex> hold(held.lock);
    snapshot.heldBytes = held.ranges.heldBytes();
  }
  snapshot.knownBytes = report.knownBytes;
  snapshot.seconds = secondsSince(readyTime);
  snapshot.lost = report.lost;
  snapshot.recast = receiver.counts().recastData;
  snapshot.tcpBytes = report.tcpBytes;
  snapshot.busy = receiver.busy();
  settings.progress(settings.progressContext, snapshot);
}

}  // namespace brantis
