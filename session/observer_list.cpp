#include "session/observer_list.h"

namespace brantis {

bool ObserverList::add(ServerObserver& observer) {
  const uint32_t count = count_.load(std::memory_order_acquire);
  if (count == ObserverCapacity) {
    return false;
  }
  for (uint32_t index = 0; index < count; ++index) {
    if (observers_[index].load(std::memory_order_acquire) == &observer) {
      return false;
    }
  }
  observers_[count].store(&observer, std::memory_order_release);
  count_.store(count + 1, std::memory_order_release);
  return true;
}

bool ObserverList::remove(ServerObserver& observer) {
  const uint32_t count = count_.load(std::memory_order_acquire);
  for (uint32_t index = 0; index < count; ++index) {
    if (observers_[index].load(std::memory_order_acquire) != &observer) {
      continue;
    }
    // The later ones move up, keeping their order.
    for (uint32_t later = index + 1; later < count; ++later) {
      observers_[later - 1].store(observers_[later].load(std::memory_order_acquire),
                                  std::memory_order_release);
    }
    observers_[count - 1].store(nullptr, std::memory_order_release);
    count_.store(count - 1, std::memory_order_release);
    return true;
  }
  return false;
}

void ObserverList::deliverClientEvent(const ClientSnapshot& snapshot) const {
  MutexHold hold(deliveryLock_);
  each([&snapshot](ServerObserver& observer) { observer.onClientEvent(snapshot); });
}

}  // namespace brantis
