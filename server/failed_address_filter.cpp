#include "server/failed_address_filter.h"

#include <cstring>

#include "platform/clock.h"

namespace brantis {

namespace {

constexpr uint64_t GenerationTicks = uint64_t{FilterGenerationSeconds} * CounterFrequency;

// The key's bit, from the high half of its hash: the throttle's table places keys by the low one.
uint32_t bitOf(const PeerKey& peer) { return static_cast<uint32_t>((hashOf(peer) >> 32) & (FilterBits - 1)); }

}  // namespace

void FailedAddressFilter::age(uint64_t now) {
  if (generationStart_ != 0 && now - generationStart_ < GenerationTicks) {
    return;
  }
  // After two generations of quiet both are stale.
  if (generationStart_ != 0 && now - generationStart_ < 2 * GenerationTicks) {
    std::memcpy(previous_, current_, sizeof(current_));
  } else {
    std::memset(previous_, 0, sizeof(previous_));
  }
  std::memset(current_, 0, sizeof(current_));
  generationStart_ = now;
}

void FailedAddressFilter::noteFailed(const PeerKey& peer, uint64_t now) {
  age(now);
  const uint32_t bit = bitOf(peer);
  current_[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool FailedAddressFilter::hasFailed(const PeerKey& peer) const {
  const uint32_t bit = bitOf(peer);
  const uint64_t mask = uint64_t{1} << (bit % 64);
  return ((current_[bit / 64] | previous_[bit / 64]) & mask) != 0;
}

}  // namespace brantis
