// What the operator reads about a multicast, window-free: the live status line (how much of
// the image went out, at what rate, how long it ran and has left, how many clients are ready)
// and, at the end, the verdict: completed, stopped by the operator, or failed and why, to how
// many of the clients it was for, and who left before the end.
#pragma once

#include <cstdint>

#include "server/server_reports.h"
#include "session/progress_sampler.h"
#include "session/result_reasons.h"

namespace brantis {

// Room for the live line with the longest numbers.
constexpr uint32_t MulticastStatusCapacity = 256;
// Room for a verdict that names every departure a roll call describes, with IPv6 addresses
// and the longest programs.
constexpr uint32_t VerdictCapacity = 2048;

struct MulticastFigures {
  uint64_t sent = 0;   // bytes of the image stream sent so far
  uint64_t total = 0;  // bytes of the image
  double bytesPerSecond = 0;
  double elapsedSeconds = 0;
  uint32_t ready = 0;
  uint32_t connected = 0;
  bool paused = false;
  PassProgress pass;  // the pass being sent: a repair, and the recasts clients wait for
  double recastsPerSecond = 0;
};

// "512 MiB of 1 GiB (50%), 105.1 MiB/s, 0:05 elapsed, 0:05 left, 2 of 3 clients ready"; no time
// left without a rate. A pass that resends what clients missed tells what it has left, with
// its own rate: "Repairing missed data, pass 4: 1.2 MiB of 3 MiB left, 2.1 MiB/s, 0:35 elapsed,
// 0:01 left, 3 of 3 clients ready"; clients waiting for recasts outside such a pass:
// "Resending missed data to 2 clients: 12000 datagrams queued, 6000 a second, 0:02 left, 0:35
// elapsed, 3 of 3 clients ready", the time left from the recasts' own rate and no position
// (the stream's position jumps between the positions resent). While
// paused it begins "Paused" (a paused repair: "Paused repair, pass 4:"), gives no rate or time
// left, and ends with what still goes out: "; resends of missed data still go out".
void formatMulticastStatus(const MulticastFigures& figures, char16_t* buffer, uint32_t capacity);

struct VerdictFigures {
  Result result = Result::Complete;
  bool stopAsked = false;
  uint64_t sent = 0;
  uint64_t total = 0;
  double seconds = 0;
  RollCall clients;  // who the multicast was for, who stayed to its end, who left before
};

// "Multicast completed: 1 GiB to 2 clients in 0:09 (113.8 MiB/s)."
// "Multicast stopped by the operator after 512 MiB of 1 GiB (0:05)."
// "Multicast failed after 512 MiB of 1 GiB (0:05): a file of the image changed during the
// multicast (result 64)." The reason is the one the events give (session/result_reasons).
// When ready clients left before the end, the completion counts the ones that stayed out of
// all, and every verdict names who left: "Multicast completed: 200 MiB to 1 of 3 clients in
// 0:15 (13.3 MiB/s); 2 left before the end: 192.0.2.5 (client-a) at 30 %, 192.0.2.7
// (client-slow) at 88 %." Beyond the departures the roll call describes: "and 4 more".
void formatVerdict(const VerdictFigures& figures, char16_t* buffer, uint32_t capacity);

// Room for a departure's host: a numeric IPv6 address with its scope.
constexpr uint32_t DepartureHostCapacity = 80;
// The numeric host of the address, an IPv4-mapped one as IPv4; empty when it has none.
void formatDepartureHost(const sockaddr_storage& address, char16_t* buffer, uint32_t capacity);
// The program text a client gave, made printable; what the verdict and the log show of it.
constexpr uint32_t DepartureProgramCapacity = ProgramCapacity;
void formatDepartureProgram(const Departure& departure, char16_t* buffer, uint32_t capacity);

}  // namespace brantis
