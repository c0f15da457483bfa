// When a receiver acknowledges the group's announcements and ends of pass. The server repeats
// both until every client has acknowledged; an extra acknowledgement would clear whatever the
// server marks pending next (the end of the pass, while this client still recasts), so each
// announcement and each end of pass is acknowledged exactly once.
#pragma once

#include <cstdint>

#include "client/held_ranges.h"

namespace brantis {

class PassTracker {
 public:
  // True when this announcement opens a pass and must be acknowledged: any announcement
  // while no pass is open (the same range again after its pass ended is a new pass), or one
  // for a different range. A repeat of the open pass's announcement gives false.
  bool onAnnouncement(uint64_t start, uint64_t length);

  // True when this end of pass closes the open pass: the caller recasts what is missing in
  // *pass and then acknowledges. *pass is the announced range cut at the end of pass's
  // position and at the image end (empty when nothing of it lies in the image). False,
  // *pass untouched, when no pass is open: a repeat of an end already handled.
  bool onPassEnd(uint64_t position, uint64_t imageSize, ByteRange* pass);

  bool passOpen() const { return open_; }

 private:
  bool open_ = false;
  uint64_t start_ = 0;
  uint64_t length_ = 0;
};

}  // namespace brantis
