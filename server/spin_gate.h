// A busy-waiting reader/writer gate over the client table's arrays. Passes over the clients
// hold it shared; adding, removing and freeing slots hold it exclusively. It never blocks in
// the kernel, is not recursive, and a shared holder must leave before it enters exclusive.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace brantis {

class CAPABILITY("gate") SpinGate {
 public:
  SpinGate() = default;
  virtual ~SpinGate();
  SpinGate(const SpinGate&) = delete;
  SpinGate& operator=(const SpinGate&) = delete;

  void enterShared() ACQUIRE_SHARED();
  void leaveShared() RELEASE_SHARED();
  // An exclusive holder backs off five times for readers already inside; on the sixth
  // attempt it keeps the gate closed so that new readers wait, and waits for the rest to leave.
  void enterExclusive() ACQUIRE();
  void leaveExclusive() RELEASE();

  // Count of shared holders (including readers that are backing off for a moment).
  std::atomic<int32_t> readers{0};
  // 1 while an exclusive holder has closed the gate.
  std::atomic<int32_t> writer{0};
};

// Holds a gate shared for the lifetime of the object.
class SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(SpinGate& gate) ACQUIRE_SHARED(gate) : gate_(gate) { gate_.enterShared(); }
  ~SharedHold() RELEASE() { gate_.leaveShared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  SpinGate& gate_;
};

// Holds a gate exclusively for the lifetime of the object.
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(SpinGate& gate) ACQUIRE(gate) : gate_(gate) { gate_.enterExclusive(); }
  ~ExclusiveHold() RELEASE() { gate_.leaveExclusive(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  SpinGate& gate_;
};

}  // namespace brantis
