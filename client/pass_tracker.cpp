#include "client/pass_tracker.h"

namespace brantis {

bool PassTracker::onAnnouncement(uint64_t start, uint64_t length) {
  if (open_ && start == start_ && length == length_) {
    return false;
  }
  open_ = true;
  start_ = start;
  length_ = length;
  return true;
}

bool PassTracker::onPassEnd(uint64_t position, uint64_t imageSize, ByteRange* pass) {
  if (!open_) {
    return false;
  }
  open_ = false;
  // The announced end saturates: a hostile length must not wrap below the start.
  uint64_t end = length_ > UINT64_MAX - start_ ? UINT64_MAX : start_ + length_;
  if (position < end) {
    end = position;
  }
  if (imageSize < end) {
    end = imageSize;
  }
  *pass = start_ < end ? ByteRange{start_, end} : ByteRange{start_, start_};
  return true;
}

}  // namespace brantis
