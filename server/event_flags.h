// A wake-up word for one worker thread: any thread ORs bits in and sets the event; the
// worker takes every pending bit at once. The server object, the TCP transport and the
// multicast thread's state each have one; the meaning of the bits belongs to the owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"

namespace brantis {

// The bit that asks a worker to stop; every owner gives it this one meaning in its flags.
constexpr uint32_t StopBit = 0x80000000;

// True when a wait result carries the stop bit.
inline bool isStopRequest(uint32_t bits) { return (bits & StopBit) != 0; }

class EventFlags {
 public:
  EventFlags();
  virtual ~EventFlags();
  EventFlags(const EventFlags&) = delete;
  EventFlags& operator=(const EventFlags&) = delete;

  bool isValid() const { return valid_; }

  // ORs bits into the word and wakes the waiter. Does nothing when the event is missing.
  void signal(uint32_t bits);

  // Takes and clears every pending bit. Returns 0 on time-out, on a failed wait and when the
  // event is missing; a wake-up that brought no bits is waited out again with the full
  // timeout. timeoutMs: InfiniteWait for no limit, 0 to poll.
  uint32_t wait(uint32_t timeoutMs);

  // Discards every pending bit; owners call it after their worker has stopped.
  void drain();

 protected:
  // Flags whose event is missing, the state a failed creation leaves: signal and wait do
  // nothing. Protected, so that only a derived owner (or a check of that failure path) makes one.
  struct WithoutEvent {};
  explicit EventFlags(WithoutEvent);

 private:
  Event event_;
  std::atomic<uint32_t> bits_{0};
  bool valid_ = false;
};

}  // namespace brantis
