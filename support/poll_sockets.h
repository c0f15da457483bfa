// The readiness wait of the accept-and-receive thread: which of a set of sockets can be
// read now. Entries keep the Windows poll-record layout and its returned-event numbers; the
// wait keeps its own descriptor array from one call to the next.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace brantis {

// A handle of all ones is the invalid socket.
constexpr uint64_t InvalidPollHandle = ~uint64_t{0};

// Returned-event values.
constexpr uint16_t PollInvalid = 0x4;
constexpr uint16_t PollReadable = 0x100;

struct PollEntry {
  uint64_t socket;
  // 0 leaves the entry out of the wait for now; any other value watches it for reading.
  uint16_t requestedEvents;
  uint16_t returnedEvents;
};

// One waiter's descriptor array, grown to the largest set it has waited on and kept, so that a
// wait over a set no larger than an earlier one allocates nothing. Not shared between threads.
class SocketPoll {
 public:
  SocketPoll() = default;
  ~SocketPoll();
  SocketPoll(const SocketPoll&) = delete;
  SocketPoll& operator=(const SocketPoll&) = delete;

  // Marks every entry (PollInvalid, PollReadable or 0) and returns how many were marked; 0 on
  // time-out, negative when the wait itself failed or the array could not grow to the set
  // (the array is then kept as it was). Returns at once, without waiting, when some watched
  // entry holds an invalid handle. Every watched entry is waited on, however many there are;
  // an entry left out comes back with 0. A negative time-out waits without limit. Readable
  // includes a hang-up or a pending error, which the next receive reports.
  int wait(PollEntry* entries, uint32_t count, int32_t timeoutMs);

  // Entries the array holds now.
  uint32_t capacity() const { return capacity_; }

 private:
  bool reserve(uint32_t count);

  SocketWaitEntry* waits_ = nullptr;
  uint32_t capacity_ = 0;
};

}  // namespace brantis
