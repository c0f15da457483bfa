// The positions that clients missed, gathered from every client in one ascending list without
// duplicates, so that a position asked for by several clients is multicast again only once.
// The list's lock is innermost: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/critical_section_base.h"
#include "support/grow_array.h"

namespace brantis {

enum RecastInsertResult : uint32_t {
  RecastInserted = 0,
  RecastOutOfMemory = 2,
  RecastAlreadyListed = 87,
};

// What takeFirst returns for an empty list: all ones, never a position clients ask for, since
// a recast request for it ends the client's series instead.
constexpr uint64_t EmptyListPosition = ~uint64_t{0};

class RecastList : public CriticalSectionBase {
 public:
  RecastList() = default;
  ~RecastList() override = default;

  // Takes the list's lock itself.
  uint32_t insertPosition(uint64_t position) EXCLUDES(criticalSection);

  // Removes and returns the smallest position. The caller holds `criticalSection`; an empty
  // list gives EmptyListPosition and stays empty.
  uint64_t takeFirst() REQUIRES(criticalSection);

  // The caller holds `criticalSection`; `at(0)` is the smallest position listed.
  uint32_t count() const REQUIRES(criticalSection) { return positions_.count() - head_; }
  uint64_t at(uint32_t index) const REQUIRES(criticalSection) { return positions_[head_ + index]; }

  // Without the lock, for the multicast thread's look before every datagram: a position
  // inserted at this moment is seen by the next look.
  bool looksEmpty() const { return listed_.load(std::memory_order_acquire) == 0; }
  // The count, likewise without the lock, for the front-ends' progress.
  uint32_t looksListed() const { return listed_.load(std::memory_order_acquire); }

 private:
  // The listed positions are those from head_ on: taking the first one moves head_, and the
  // taken ones are cut off only once they are half the array, so that draining a long list is
  // linear (removing the first element each time moved all the others: with twenty clients
  // naming 8192 positions each, a pass end spent seconds moving memory).
  GrowArray<uint64_t> positions_ GUARDED_BY(criticalSection){128};
  uint32_t head_ GUARDED_BY(criticalSection) = 0;
  // The count, mirrored under the lock for looksEmpty.
  std::atomic<uint32_t> listed_{0};
};

}  // namespace brantis
