// The positions that clients missed, gathered from every client in one ascending list without
// duplicates, so that a position asked for by several clients is multicast again only once.
// The list's lock is innermost: nothing else is taken while it is held.
#pragma once

#include <cstdint>

#include "support/critical_section_base.h"
#include "support/grow_array.h"

namespace brantis {

enum RecastInsertResult : uint32_t {
  RecastInserted = 0,
  RecastOutOfMemory = 2,
  RecastAlreadyListed = 87,
};

class RecastList : public CriticalSectionBase {
 public:
  RecastList() = default;
  ~RecastList() override = default;

  // Takes the list's lock itself.
  uint32_t insertPosition(uint64_t position);

  // The caller holds `criticalSection`; the list must not be empty.
  uint64_t takeFirst();

  // The caller holds `criticalSection`.
  uint32_t count() const { return positions_.count(); }
  const GrowArray<uint64_t>& positions() const { return positions_; }

 private:
  GrowArray<uint64_t> positions_{128};
};

}  // namespace brantis
