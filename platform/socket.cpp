/*
 * Thin wrappers over POSIX socket calls, plus a poll that survives signals without stretching its
 * time-out.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace brantis {

int closeSocket(Socket socket) { return ::close(socket); }

int lastSocketError() { return errno; }

bool fillUnixAddress(const char* path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // A path as long as sun_path is refused too, which keeps a zero byte after the longest accepted
  // one.
  if (length == 0 || length >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path, length);
  return true;
}

int waitForSockets(SocketWaitEntry* entries, uint32_t count, int32_t timeoutMs) {
  constexpr uint64_t TicksPerMillisecond = CounterFrequency / 1000;
  // Fixed once, so repeated interruptions cannot extend the wait.
  const uint64_t deadline =
      readCounter() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * TicksPerMillisecond;
  int32_t remaining = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int result = ::poll(entries, count, remaining);
    if (result >= 0 || errno != EINTR) {
      return result;
    }
    // Time-outs of 0 and -1 are repeated unchanged. Otherwise the rest is rounded up: 0.2 ms left
    // waits 1 ms, not 0.
    if (remaining > 0) {
      const uint64_t now = readCounter();
      remaining =
          now >= deadline
              ? 0
              : static_cast<int32_t>((deadline - now + TicksPerMillisecond - 1) / TicksPerMillisecond);
    }
  }
}

}  // namespace brantis
