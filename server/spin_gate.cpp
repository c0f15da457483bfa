#include "server/spin_gate.h"

#include "platform/clock.h"

namespace brantis {

namespace {

constexpr int32_t ExclusiveBackOffs = 5;

}  // namespace

SpinGate::~SpinGate() = default;

// Readers announce themselves in `readers` and then look at `writer`; a writer closes
// `writer` and then looks at `readers`. Both sides store first and load second, so these
// accesses are sequentially consistent: with weaker ordering each side could miss the other.
// Acquire on entering and release on leaving order the guarded data between holders.

void SpinGate::enterShared() {
  readers.fetch_add(1, std::memory_order_seq_cst);
  while (writer.load(std::memory_order_seq_cst) != 0) {
    readers.fetch_sub(1, std::memory_order_seq_cst);
    while (writer.load(std::memory_order_relaxed) != 0) {
      pauseHint();
    }
    readers.fetch_add(1, std::memory_order_seq_cst);
  }
}

void SpinGate::leaveShared() { readers.fetch_sub(1, std::memory_order_release); }

void SpinGate::enterExclusive() {
  int32_t backOffs = 0;
  for (;;) {
    do {
      while (writer.load(std::memory_order_relaxed) != 0) {
        pauseHint();
      }
    } while (writer.exchange(1, std::memory_order_seq_cst) == 1);
    if (readers.load(std::memory_order_seq_cst) == 0) {
      return;
    }
    if (backOffs >= ExclusiveBackOffs) {
      break;
    }
    ++backOffs;
    writer.store(0, std::memory_order_release);
  }
  while (readers.load(std::memory_order_acquire) != 0) {
    pauseHint();
  }
}

void SpinGate::leaveExclusive() { writer.store(0, std::memory_order_release); }

}  // namespace brantis
