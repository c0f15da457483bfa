#include "support/poll_sockets.h"

#include <climits>

#include "platform/memory.h"

namespace brantis {

namespace {

// The array grows by whole steps, so a set that gains a client now and then does not
// reallocate each time.
constexpr uint32_t WaitGrowStep = 128;

// A descriptor is an int: a handle outside that range cannot name an open socket.
bool isUsableHandle(uint64_t handle) { return handle <= static_cast<uint64_t>(INT_MAX); }

}  // namespace

SocketPoll::~SocketPoll() {
  release(waits_);
  waits_ = nullptr;
  capacity_ = 0;
}

bool SocketPoll::reserve(uint32_t count) {
  if (count <= capacity_) {
    return true;
  }
  // Computed in 64 bits: a count near the top would otherwise wrap round to a small array.
  const uint64_t wanted = (static_cast<uint64_t>(count) + WaitGrowStep - 1) / WaitGrowStep * WaitGrowStep;
  if (wanted > UINT32_MAX || wanted > SIZE_MAX / sizeof(SocketWaitEntry)) {
    return false;
  }
  void* grown = reallocate(waits_, static_cast<size_t>(wanted) * sizeof(SocketWaitEntry));
  if (grown == nullptr) {
    return false;
  }
  waits_ = static_cast<SocketWaitEntry*>(grown);
  capacity_ = static_cast<uint32_t>(wanted);
  return true;
}

int SocketPoll::wait(PollEntry* entries, uint32_t count, int32_t timeoutMs) {
  // An empty set would turn the wait into a plain sleep, or into one without end.
  if (entries == nullptr || count == 0 || !reserve(count)) {
    return -1;
  }
  int invalid = 0;
  uint32_t watched = 0;
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].returnedEvents = 0;
    if (entries[i].requestedEvents == 0) {
      continue;
    }
    ++watched;
    if (!isUsableHandle(entries[i].socket)) {
      entries[i].returnedEvents = PollInvalid;
      ++invalid;
    }
  }
  if (invalid != 0) {
    return invalid;
  }
  // With every entry left out, only the time-out can end the wait.
  if (watched == 0 && timeoutMs < 0) {
    return -1;
  }

  for (uint32_t i = 0; i < count; ++i) {
    // A negative descriptor is one the system's wait skips.
    waits_[i].fd = entries[i].requestedEvents == 0 ? -1 : static_cast<Socket>(entries[i].socket);
    waits_[i].events = SocketWaitReadable;
    waits_[i].revents = 0;
  }
  int result = waitForSockets(waits_, count, timeoutMs);
  if (result > 0) {
    result = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const short found = waits_[i].revents;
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
  return result;
}

}  // namespace brantis
