/*
 * Release stores paired with acquire loads carry each side's writes to the other without a mutex
 * or condition variable, so waiting is done by polling.
 */
#include "server/thread_control.h"

#include "platform/clock.h"

namespace brantis {

namespace {

constexpr uint32_t StopPollMs = 10;

}  // namespace

bool ThreadControl::start(ThreadBody body, void* owner) {
  if (!startThread(body, owner)) {
    return false;
  }
  started.store(1, std::memory_order_release);
  return true;
}

void ThreadControl::stop(ActionRef wake, ActionRef afterFinished) {
  // The exchange lets one caller through; a second would otherwise run wake and afterFinished
  // again.
  if (stopping.exchange(1, std::memory_order_acq_rel) == 1) {
    while (started.load(std::memory_order_acquire) != 0) {
      sleepMilliseconds(StopPollMs);
    }
    return;
  }
  if (started.load(std::memory_order_acquire) != 0) {
    wake();
    while (finished.load(std::memory_order_acquire) == 0) {
      sleepMilliseconds(StopPollMs);
    }
    afterFinished();
  }
  // `finished` is cleared before `started`: a waiting stop returns once `started` reads 0, and a
  // start after that must not have its thread's finish erased.
  finished.store(0, std::memory_order_release);
  started.store(0, std::memory_order_release);
  stopping.store(0, std::memory_order_release);
}

void ThreadControl::waitUntilStarted(uint32_t sleepMs) const {
  while (started.load(std::memory_order_acquire) == 0) {
    if (sleepMs == 0) {
      pauseHint();
    } else {
      sleepMilliseconds(sleepMs);
    }
  }
}

}  // namespace brantis
