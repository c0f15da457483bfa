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

struct MulticastProgress {
  uint64_t position = 0;
  uint64_t total = 0;
  uint32_t readyCount = 0;
  bool paused = false;
};

// The set as the settings list shows it: no name, or the name (copied into the caller's
// buffer) with the files found under it and their size.
struct ImageSummary {
  bool named = false;
  uint32_t fileCount = 0;
  uint64_t totalSize = 0;
};

}  // namespace brantis
