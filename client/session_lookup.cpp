/*
 * Finds the server of a named session by sending a UDP look-up again and again, to one address or
 * by broadcast, until a usable answer, the deadline or cancellation. A single loop does the
 * sending, the progress calls and the waiting, in short waits so that cancellation is noticed
 * soon. Failed sends go to a LookupSendWatch and are retried, which lets the result tell "nothing
 * could be sent" from "nobody answered".
 */
#include "client/session_lookup.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/resolver_datagrams.h"

namespace brantis {

namespace {

// Cancellation is looked at this often while waiting for an answer.
constexpr int32_t CancelCheckMs = 100;

}  // namespace

// The delay stays at LookupFirstRepeatMs while sent is below LookupQuickRepeats, then doubles with
// each send up to LookupRepeatMs. Were LookupQuickRepeats 3, sent 2 would give the first delay, 3
// twice and 4 four times that. Stopping at the cap also keeps the doubling from overflowing.
uint32_t lookupRepeatDelayMs(uint32_t sent) {
  uint32_t delay = LookupFirstRepeatMs;
  for (uint32_t doubled = LookupQuickRepeats; doubled <= sent && delay < LookupRepeatMs; ++doubled) {
    delay *= 2;
  }
  return delay < LookupRepeatMs ? delay : LookupRepeatMs;
}

LookupStatus lookUpSession(const char* sessionName, const sockaddr_in& resolver, uint32_t timeoutMs,
                           const std::atomic<bool>* cancel, LookupSends* sends, sockaddr_in* server) {
  uint8_t lookup[ResolverBufferSize];
  const uint32_t lookupLength = buildLookup(lookup, sessionName);
  if (lookupLength == 0) {
    return LookupStatus::Failed;
  }

  const Socket socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return LookupStatus::Failed;
  }
  const bool broadcast = resolver.sin_addr.s_addr == htonl(INADDR_BROADCAST);
  // Without SO_BROADCAST the system refuses a send to the broadcast address with EACCES.
  if (broadcast) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  }
  const uint64_t ticksPerMs = CounterFrequency / 1000;
  const uint64_t start = readCounter();
  const uint64_t deadline =
      timeoutMs == LookupWithoutEnd ? UINT64_MAX : start + static_cast<uint64_t>(timeoutMs) * ticksPerMs;
  uint64_t nextSend = start;
  const uint32_t progressEveryMs = sends != nullptr && sends->waiting != nullptr ? sends->progressEveryMs : 0;
  uint64_t progressLines = 0;
  uint32_t sent = 0;
  LookupSendWatch own;
  LookupSendWatch& watch = sends != nullptr ? sends->watch : own;
  LookupStatus status = LookupStatus::TimedOut;
  for (;;) {
    if (cancel != nullptr && cancel->load()) {
      status = LookupStatus::Cancelled;
      break;
    }
    uint64_t now = readCounter();
    if (now >= deadline) {
      status = watch.noneSent() ? LookupStatus::NotSent : LookupStatus::TimedOut;
      break;
    }
    if (now >= nextSend) {
      const ssize_t put = sendto(socket, lookup, lookupLength, 0,
                                 reinterpret_cast<const sockaddr*>(&resolver), sizeof(resolver));
      const int error = put < 0 ? errno : 0;
      const SendNews news = watch.note(error);
      if (news != SendNews::None && sends != nullptr && sends->tell != nullptr) {
        sends->tell(sends->context, news, error);
      }
      // Failed sends count too, so an unreachable network is also tried at growing intervals.
      nextSend = now + lookupRepeatDelayMs(sent) * ticksPerMs;
      ++sent;
    }
    // One line per interval passed; intervals missed at once (a stopped process) give one.
    const uint64_t intervals = progressEveryMs == 0 ? 0 : (now - start) / (progressEveryMs * ticksPerMs);
    if (intervals > progressLines) {
      progressLines = intervals;
      sends->waiting(sends->context, intervals * progressEveryMs);
    }
    const uint64_t until = nextSend < deadline ? nextSend : deadline;
    // Rounded up, so that a remainder under 1 ms waits 1 ms instead of spinning with 0. nextSend
    // is later than now and at most one repeat delay away, so the difference cannot wrap, even
    // without a deadline.
    int32_t waitMs = static_cast<int32_t>((until - now + ticksPerMs - 1) / ticksPerMs);
    if (waitMs > CancelCheckMs) {
      waitMs = CancelCheckMs;
    }
    SocketWaitEntry entry{socket, SocketWaitReadable, 0};
    if (waitForSockets(&entry, 1, waitMs) <= 0) {
      continue;
    }
    uint8_t answer[ResolverBufferSize];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // A socket reported readable may still have nothing to read; a blocking call would then hold
    // up the deadline and cancellation.
    const ssize_t got = recvfrom(socket, answer, sizeof(answer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0 || fromLength < sizeof(from) || from.sin_family != AF_INET) {
      continue;
    }
    // A look-up to one address takes answers from that address only; a broadcast takes the first
    // usable one.
    if (!broadcast && from.sin_addr.s_addr != resolver.sin_addr.s_addr) {
      continue;
    }
    const uint16_t port = readResolverAnswer(answer, static_cast<uint32_t>(got));
    if (port == 0) {
      continue;
    }
    *server = sockaddr_in{};
    server->sin_family = AF_INET;
    server->sin_addr = from.sin_addr;
    server->sin_port = htons(port);
    status = LookupStatus::Answered;
    break;
  }
  closeSocket(socket);
  return status;
}

}  // namespace brantis
