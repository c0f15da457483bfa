// Keeps a kind of log line to at most one per spacing: a line that comes too soon is counted
// instead of written, and the next line written can say how many were held back. The owner's
// thread only.
#pragma once

#include <cstdint>

namespace brantis {

struct LineSpacing {
  uint64_t lastLine = 0;
  uint32_t heldBack = 0;
  bool written = false;

  // True when a line may be written at `now` (counter ticks); *held is the number of lines
  // held back since the last one written (including this one when it is held back too).
  bool allow(uint64_t now, uint64_t spacingTicks, uint32_t* held) {
    if (written && now - lastLine < spacingTicks) {
      if (heldBack != UINT32_MAX) {
        ++heldBack;
      }
      *held = heldBack;
      return false;
    }
    *held = heldBack;
    heldBack = 0;
    written = true;
    lastLine = now;
    return true;
  }

  // Counts further lines held back, beyond the one allow counted.
  void holdBack(uint32_t lines) { heldBack = lines > UINT32_MAX - heldBack ? UINT32_MAX : heldBack + lines; }
};

}  // namespace brantis
