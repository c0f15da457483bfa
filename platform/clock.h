// Time for the core: a monotonic counter presented at 10 MHz (100 ns ticks, as the
// documented figures assume), sleeping, and the processor's pause hint for spin loops.
#pragma once

#include <cstdint>

namespace brantis {

constexpr uint64_t CounterFrequency = 10'000'000;

// Ticks of CLOCK_MONOTONIC at CounterFrequency.
uint64_t readCounter();

void sleepMilliseconds(uint32_t milliseconds);

inline void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace brantis
