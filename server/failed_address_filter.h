// Remembers, past the throttle's table, which addresses have failed: one bit per hash of the
// address in a fixed bit set, so a stranger rotating over more addresses than the table holds
// still finds its addresses marked when they come back. Bits are never cleared one by one (an
// address shares its bit with others); the set has two generations instead, the older dropped
// every FilterGenerationSeconds. An address may be taken for failed when it is not (a shared
// bit), never the other way round within a generation.
//
// Used by the session thread only (authentication runs there), so it takes no lock.
#pragma once

#include <cstdint>

#include "server/peer_key.h"

namespace brantis {

constexpr uint32_t FilterBits = 1u << 20;
constexpr uint32_t FilterGenerationSeconds = 600;

class FailedAddressFilter {
 public:
  void noteFailed(const PeerKey& peer, uint64_t now);
  bool hasFailed(const PeerKey& peer) const;

 private:
  void age(uint64_t now);

  uint64_t current_[FilterBits / 64] = {};
  uint64_t previous_[FilterBits / 64] = {};
  uint64_t generationStart_ = 0;
};

}  // namespace brantis
