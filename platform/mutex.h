// A plain lock (not re-entrant) that the compiler's lock analysis knows as one, and a scoped
// hold of it: std::mutex of the standard library the system's clang builds with carries no
// annotations. For locks that are never entered twice by one thread and need no hand-over.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace brantis {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a mutex for the lifetime of the object.
class SCOPED_CAPABILITY MutexHold {
 public:
  explicit MutexHold(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexHold() RELEASE() { mutex_.unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace brantis
