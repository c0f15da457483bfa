// Learning the image size without a message for it: one-byte data requests tell whether a
// position exists (data) or lies past the end (data unavailable). Doubling finds a bound,
// halving finds the first missing position, so a size needs about twice its bit count of
// requests.
#pragma once

#include <cstdint>

namespace brantis {

enum class ProbeAnswer : uint8_t {
  Present,  // the byte at the position exists
  PastEnd,  // the position lies at or past the image end
  Failed,   // no usable answer (connection lost, refused, time-out)
};

using PositionProbe = ProbeAnswer (*)(void* context, uint64_t position);

// At most this many probes for any answerer, however it answers.
constexpr uint32_t MaxSizeProbes = 130;

// The smallest position the probe reports past the end, found on the assumption that every
// position below it is present. False when a probe failed; *size is then untouched. An
// answerer that claims even the last position holds data gives UINT64_MAX.
bool findImageSize(PositionProbe probe, void* context, uint64_t* size);

}  // namespace brantis
