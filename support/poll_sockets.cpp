#include "support/poll_sockets.h"

#include <climits>

#include "platform/socket.h"
#include "support/memory.h"

namespace brantis {

namespace {

// A descriptor is an int: a handle outside that range cannot name an open socket.
bool isUsableHandle(uint64_t handle) { return handle <= static_cast<uint64_t>(INT_MAX); }

}  // namespace

int pollSockets(PollEntry* entries, uint32_t count, int32_t timeoutMs) {
  // An empty set would turn the wait into a plain sleep, or into one without end.
  if (entries == nullptr || count == 0) {
    return -1;
  }
  int invalid = 0;
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].returnedEvents = 0;
    if (!isUsableHandle(entries[i].socket)) {
      entries[i].returnedEvents = PollInvalid;
      ++invalid;
    }
  }
  if (invalid != 0) {
    return invalid;
  }

  auto* waits = static_cast<SocketWaitEntry*>(allocate(count * sizeof(SocketWaitEntry)));
  if (waits == nullptr) {
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    waits[i].fd = static_cast<Socket>(entries[i].socket);
    waits[i].events = SocketWaitReadable;
    waits[i].revents = 0;
  }
  int result = waitForSockets(waits, count, timeoutMs);
  if (result > 0) {
    result = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const short found = waits[i].revents;
      if ((found & SocketWaitInvalid) != 0) {
        entries[i].returnedEvents = PollInvalid;
      } else if ((found & (SocketWaitReadable | SocketWaitHangUp | SocketWaitError)) != 0) {
        entries[i].returnedEvents = PollReadable;
      }
      if (entries[i].returnedEvents != 0) {
        ++result;
      }
    }
  }
  release(waits);
  return result;
}

}  // namespace brantis
