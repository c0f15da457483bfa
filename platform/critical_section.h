// The re-entrant lock that stands in for a Windows critical section, and a scoped hold of it.
// Entering never fails; the same thread may enter again and must leave as often. A thread that
// leaves and enters again in a tight loop can let the takers already waiting go first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/thread_annotations.h"

namespace brantis {

class CAPABILITY("critical section") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter() ACQUIRE() {
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    mutex_.lock();
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  void leave() RELEASE() { mutex_.unlock(); }
  bool tryEnter() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Enters once every thread already waiting in enter() has had its turn. The lock is not
  // fair: a thread that leaves and enters again at once would otherwise take it back before a
  // woken waiter runs, for as long as it keeps doing so. The look ends after boundTicks of the
  // counter; false when a taker was still waiting then. Not for a thread that holds the lock.
  bool enterAfterWaiters(uint64_t boundTicks) ACQUIRE() {
    bool handedOver = true;
    if (waiting_.load(std::memory_order_acquire) != 0) {
      const uint64_t due = readCounter() + boundTicks;
      while (waiting_.load(std::memory_order_acquire) != 0) {
        if (readCounter() >= due) {
          handedOver = false;
          break;
        }
        std::this_thread::yield();
      }
    }
    enter();
    return handedOver;
  }

 private:
  std::recursive_mutex mutex_;
  // Threads inside enter() that do not hold the lock yet (and, for a moment, those that just
  // took it): what enterAfterWaiters lets go first.
  std::atomic<uint32_t> waiting_{0};
};

// Holds a critical section for the lifetime of the object.
class SCOPED_CAPABILITY CriticalSectionHold {
 public:
  explicit CriticalSectionHold(CriticalSection& section) ACQUIRE(section) : section_(section) {
    section_.enter();
  }
  ~CriticalSectionHold() RELEASE() { section_.leave(); }
  CriticalSectionHold(const CriticalSectionHold&) = delete;
  CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace brantis
