// A manual-reset event: once set it stays set, releasing every wait, until it is reset.
// Waits are measured on the monotonic clock, so that changes of the wall clock neither
// shorten nor stretch them.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace brantis {

// A timeout that never runs out.
constexpr uint32_t InfiniteWait = 0xFFFFFFFF;

class Event {
 public:
  Event() = default;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Makes the event, not signalled. False when the system refused; the event then stays
  // unusable and every other operation does nothing.
  bool create();
  bool isCreated() const { return created_; }

  void set();
  void reset();

  // True when the event was signalled within timeoutMs (InfiniteWait: no limit, 0: just
  // look); false on time-out or failure.
  bool wait(uint32_t timeoutMs);

 private:
  // The mutex guards signalled_; set, reset and wait take it.
  pthread_mutex_t mutex_{};
  pthread_cond_t condition_{};
  bool signalled_ = false;
  bool created_ = false;
};

}  // namespace brantis
