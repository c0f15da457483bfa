// A read at a position of a set that a sequential reader shares: the data requests' read,
// which leaves the stream where the multicast thread expects it.
#include "multicast/image_file_set.h"

namespace brantis {

namespace {

// moveTo needs an open file, and a failed request may leave none; opening the file before
// the saved position lets moveTo reach it even at the very end of the set.
void restorePosition(ImageFileSet& files, uint64_t saved) REQUIRES(files) {
  if (files.moveTo(saved) == Result::Success) {
    return;
  }
  if (saved != 0 && files.seekTo(saved - 1) == Result::Success && files.moveTo(saved) == Result::Success) {
    return;
  }
  files.seekTo(saved);
}

}  // namespace

bool ImageFileSet::readDetached(uint64_t position, void* buffer, uint32_t count) {
  // The lock keeps the sequential reader away from the moved position until it is back where
  // that reader left it.
  const Access access(*this);
  const bool wasOpen = isOpen();
  const uint64_t saved = tell();
  bool complete = false;
  if (seekTo(position) == Result::Success) {
    const ImageReadResult got = read(buffer, count);
    complete = got.status == Result::Success && got.bytesRead == count;
  }
  // A set that was closed stays closed, so no file is held open between multicasts.
  if (wasOpen) {
    restorePosition(*this, saved);
  } else {
    closeFile();
  }
  return complete;
}

}  // namespace brantis
