/*
 * Thin layer over close, errno and poll; waitForSockets adds a fixed deadline, so that repeated
 * signals cannot stretch a wait beyond its time-out.
 */
#include "platform/socket.h"

#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

namespace brantis {

int closeSocket(Socket socket) { return ::close(socket); }

int lastSocketError() { return errno; }

int waitForSockets(SocketWaitEntry* entries, uint32_t count, int32_t timeoutMs) {
  constexpr uint64_t TicksPerMillisecond = CounterFrequency / 1000;
  const uint64_t deadline =
      readCounter() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * TicksPerMillisecond;
  int32_t remaining = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int result = ::poll(entries, count, remaining);
    if (result >= 0 || errno != EINTR) {
      return result;
    }
    if (remaining > 0) {
      const uint64_t now = readCounter();
      // Rounded up: with 0.2 ms left it polls for 1 ms, where rounding down would end the wait
      // before the deadline.
      remaining =
          now >= deadline
              ? 0
              : static_cast<int32_t>((deadline - now + TicksPerMillisecond - 1) / TicksPerMillisecond);
    }
  }
}

}  // namespace brantis
