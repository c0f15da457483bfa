#include "multicast/recast_list.h"

namespace brantis {

uint32_t RecastList::insertPosition(uint64_t position) {
  // Guards the positions against the multicast thread taking them out while the session
  // thread inserts.
  CriticalSectionHold hold(criticalSection);
  // The bounds of the search are signed 32-bit; a list that long would not fit them.
  if (positions_.count() >= static_cast<uint32_t>(INT32_MAX)) {
    return RecastOutOfMemory;
  }
  int32_t low = static_cast<int32_t>(head_);
  int32_t high = static_cast<int32_t>(positions_.count()) - 1;
  while (low <= high) {
    const int32_t middle = (low + high) / 2;
    const uint64_t listed = positions_[static_cast<uint32_t>(middle)];
    if (listed == position) {
      return RecastAlreadyListed;
    }
    if (position < listed) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  uint64_t* entry = positions_.insertZeroed(static_cast<uint32_t>(low));
  if (entry == nullptr) {
    return RecastOutOfMemory;
  }
  *entry = position;
  listed_.store(count(), std::memory_order_release);
  return RecastInserted;
}

uint64_t RecastList::takeFirst() {
  if (count() == 0) {
    return EmptyListPosition;
  }
  const uint64_t first = positions_[head_];
  ++head_;
  if (head_ == positions_.count() || head_ >= positions_.count() / 2) {
    positions_.removeFirst(head_);
    head_ = 0;
  }
  listed_.store(count(), std::memory_order_release);
  return first;
}

}  // namespace brantis
