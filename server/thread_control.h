// The start-and-stop protocol of every long-lived worker thread: three words embedded in the
// thread's owner. The starter sets `started` once the thread exists, the thread sets
// `finished` as its last act, and a stop wakes the thread and polls until it has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/thread_start.h"

namespace brantis {

// A non-owning reference to a callable that takes nothing and returns nothing; it never
// allocates. An empty reference does nothing when called. It must not outlive the callable.
class ActionRef {
 public:
  ActionRef() = default;

  // Implicit, so that call sites pass lambdas directly.
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, ActionRef> &&
                                        std::is_invocable_r_v<void, Callable&>>>
  ActionRef(Callable&& callable)
      : object_(const_cast<void*>(static_cast<const void*>(&callable))),
        call_([](void* object) { (*static_cast<std::remove_reference_t<Callable>*>(object))(); }) {}

  void operator()() const {
    if (call_ != nullptr) {
      call_(object_);
    }
  }

 private:
  void* object_ = nullptr;
  void (*call_)(void*) = nullptr;
};

class ThreadControl {
 public:
  ThreadControl() = default;
  ThreadControl(const ThreadControl&) = delete;
  ThreadControl& operator=(const ThreadControl&) = delete;

  // Starter side. Creates a thread running body(owner); when that fails the words stay as
  // they were and the result is false. Every starter stops the thread before starting it again.
  bool start(ThreadBody body, void* owner);

  // Stops the thread: when it was started, runs `wake` (the owner's way of making the thread
  // notice the stop), polls every 10 ms until the thread has finished, runs `afterFinished`,
  // and resets the words. A stop that finds another stop in progress only waits until that
  // one has reset `started`. Returns at once for a thread that was never started.
  void stop(ActionRef wake, ActionRef afterFinished = {});

  bool isRunning() const {
    return started.load(std::memory_order_acquire) != 0 && finished.load(std::memory_order_acquire) == 0;
  }

  // Thread side. The thread may run before its starter has set `started`: it looks first,
  // re-reading in a tight loop (sleepMs 0) or sleeping sleepMs between looks.
  void waitUntilStarted(uint32_t sleepMs) const;
  // The thread's last act; nothing of the owner may be touched after it.
  void markFinished() { finished.store(1, std::memory_order_release); }

  std::atomic<uint32_t> finished{0};
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> stopping{0};
};

}  // namespace brantis
