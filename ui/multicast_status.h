// What the operator reads about a multicast, window-free: the live status line (how much of
// the image went out, at what rate, how long it ran and has left, how many clients are ready)
// and, at the end, the verdict: completed, stopped by the operator, or failed and why.
#pragma once

#include <cstdint>

#include "protocol/result.h"

namespace brantis {

// Room for either line with the longest numbers.
constexpr uint32_t MulticastStatusCapacity = 256;

struct MulticastFigures {
  uint64_t sent = 0;   // bytes of the image stream sent so far
  uint64_t total = 0;  // bytes of the image
  double bytesPerSecond = 0;
  double elapsedSeconds = 0;
  uint32_t ready = 0;
  uint32_t connected = 0;
  bool paused = false;
};

// "512 MiB of 1 GiB (50%), 110.2 MB/s, 0:05 elapsed, 0:05 left, 2 of 3 clients ready"; while
// paused it begins "Paused:" and gives no rate or time left; no time left without a rate.
void formatMulticastStatus(const MulticastFigures& figures, char16_t* buffer, uint32_t capacity);

enum class Verdict { Completed, Stopped, Failed };

// Result 1 ends a multicast the operator stopped and one that no client was left for alike:
// the operator's request tells them apart.
Verdict judgeMulticast(Result result, bool stopAsked);

// Why a multicast ended with the result, in words ("the image changed while it was sent").
const char16_t* describeMulticastResult(Result result);

struct VerdictFigures {
  Result result = Result::Complete;
  bool stopAsked = false;
  uint64_t sent = 0;
  uint64_t total = 0;
  uint32_t clients = 0;  // the most clients that were ready at once
  double seconds = 0;
};

// "Multicast completed: 1 GiB to 2 clients in 0:09 (110.5 MB/s)."
// "Multicast stopped by the operator after 512 MiB of 1 GiB (0:05)."
// "Multicast failed after 512 MiB of 1 GiB (0:05): the image changed while it was sent (result 64)."
void formatVerdict(const VerdictFigures& figures, char16_t* buffer, uint32_t capacity);

}  // namespace brantis
