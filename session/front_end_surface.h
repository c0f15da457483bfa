// What a front-end reads from and asks of a server without taking a core lock itself: the
// progress figures, the image summary and the pause state. The server takes the locks, each
// on its own, and hands the values back by copy.
#pragma once

#include <cstdint>

namespace brantis {

// What a progress reader does to the image set before it reads the total: nothing; a scan
// that may leave the stream at another file and position; or a scan, only while the set is
// not scanned yet, after which the stream is back where it was (or closed again).
enum class ProgressScan { None, Scan, ScanKeepingPosition };

// The pass being sent and the repairs under way, as the operator is told of them.
struct PassProgress {
  uint32_t number = 0;  // the pass of this multicast, from 1; 0 before its first range
  uint64_t start = 0;   // the pass's range: start, then end (exclusive)
  uint64_t end = 0;
  bool repair = false;         // the range lies below what earlier passes sent: it resends missed data
  uint32_t recastsListed = 0;  // positions clients named, not yet sent again
  uint32_t recastWaiters = 0;  // ready clients waiting for their recasts
  uint64_t recastsSent = 0;    // recast datagrams of this multicast so far
};

struct MulticastProgress {
  uint64_t position = 0;
  uint64_t total = 0;
  uint32_t readyCount = 0;
  bool paused = false;
  PassProgress pass;
};

// The set as the settings list shows it: no name, or the name (copied into the caller's
// buffer) with the files found under it and their size.
struct ImageSummary {
  bool named = false;
  uint32_t fileCount = 0;
  uint64_t totalSize = 0;
};

}  // namespace brantis
