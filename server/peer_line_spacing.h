// Spaces one kind of log line per peer address: each address may have a line every spacing,
// and the lines it is held back are counted for its next one. The table has a fixed size; a
// new address takes the place of the one whose last line is oldest (its count is lost).
// The owner's thread only, so it takes no lock.
#pragma once

#include <cstdint>

#include "server/line_spacing.h"
#include "server/peer_key.h"

namespace brantis {

constexpr uint32_t SpacedPeers = 256;

class PeerLineSpacing {
 public:
  // True when the address may have its line at `now`; *heldBack is the number of its lines
  // held back since its last one written (as LineSpacing::allow counts them).
  bool allow(const PeerKey& peer, uint64_t now, uint64_t spacingTicks, uint32_t* heldBack);

 private:
  struct Entry {
    PeerKey peer;
    bool used;
    LineSpacing lines;
  };

  Entry entries_[SpacedPeers] = {};
};

}  // namespace brantis
