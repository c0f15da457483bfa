// The observers a server reports to, in the order they registered. A fixed array, so that no
// report allocates; written while the server's threads are stopped, read by every reporting
// thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"
#include "session/server_observer.h"

namespace brantis {

struct ClientSnapshot;

class ObserverList {
 public:
  // False, nothing registered, when the list is full or holds the observer already.
  bool add(ServerObserver& observer);
  // False when the observer was not registered.
  bool remove(ServerObserver& observer);
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // Hands a report to every observer, in registration order.
  template <typename Report>
  void each(const Report& report) const {
    const uint32_t count = count_.load(std::memory_order_acquire);
    for (uint32_t index = 0; index < count; ++index) {
      ServerObserver* observer = observers_[index].load(std::memory_order_acquire);
      if (observer != nullptr) {
        report(*observer);
      }
    }
  }

  // A client event, to every observer under the delivery lock, so that each hears the events
  // in the same order, the one they were posted in.
  void deliverClientEvent(const ClientSnapshot& snapshot) const EXCLUDES(deliveryLock_);

 private:
  std::atomic<ServerObserver*> observers_[ObserverCapacity]{};
  std::atomic<uint32_t> count_{0};
  // Guards the order of the client events' delivery: taken by each posting thread for the
  // calls of one event, inside which only the observers' own queue locks are taken.
  mutable Mutex deliveryLock_;
};

}  // namespace brantis
