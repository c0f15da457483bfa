// The readiness wait of the accept-and-receive thread: which of a set of sockets can be
// read now. Entries keep the Windows poll-record layout and its returned-event numbers.
#pragma once

#include <cstdint>

namespace brantis {

// A handle of all ones is the invalid socket.
constexpr uint64_t InvalidPollHandle = ~uint64_t{0};

// Returned-event values.
constexpr uint16_t PollInvalid = 0x4;
constexpr uint16_t PollReadable = 0x100;

struct PollEntry {
  uint64_t socket;
  uint16_t requestedEvents;  // not read: every entry is watched for reading
  uint16_t returnedEvents;
};

// Marks every entry (PollInvalid, PollReadable or 0) and returns how many were marked; 0 on
// time-out, negative when the wait itself failed. Returns at once, without waiting, when some
// entry holds an invalid handle. Every entry is watched, however many there are. A negative
// time-out waits without limit. Readable includes a
// hang-up or a pending error, which the next receive reports.
int pollSockets(PollEntry* entries, uint32_t count, int32_t timeoutMs);

}  // namespace brantis
