/*
 * Reads CLOCK_MONOTONIC as 100 ns ticks and puts the calling thread to sleep.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace brantis {

uint64_t readCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 350 ns give 20,000,003 ticks; the last 50 ns are dropped.
  return static_cast<uint64_t>(now.tv_sec) * CounterFrequency + static_cast<uint64_t>(now.tv_nsec) / 100;
}

void sleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace brantis
