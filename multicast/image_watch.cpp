/*
 * Collects file change events per armed file and hands them out one file at a time. After open(),
 * arm() ties a watch id to a file index; each takeChange() first drains the waiting events into
 * the pending bits of armed_, then picks one entry from them. Bits not yet handed out stay there
 * for the next call.
 */
#include "multicast/image_watch.h"

#include <cerrno>

namespace brantis {

namespace {

constexpr uint32_t ArmedGrowStep = 16;
constexpr uint32_t EventsPerRead = 64;
constexpr uint32_t ContentKinds = FileWritten | FileDeleted | FileMoved | FileWatchRemoved;

}  // namespace

ImageWatch::ImageWatch() : armed_(ArmedGrowStep) {}

ImageWatch::~ImageWatch() { close(); }

bool ImageWatch::open() {
  if (isOpen()) {
    return true;
  }
  watch_ = openFileWatch();
  return isOpen();
}

void ImageWatch::close() {
  closeFileWatch(watch_);
  watch_ = InvalidFileWatch;
  // The ids belong to the closed watch, so after a reopen every file must be armed again.
  armed_.clear();
}

bool ImageWatch::isArmed(uint32_t index) const {
  for (uint32_t i = 0; i < armed_.count(); ++i) {
    if (armed_[i].index == index) {
      return true;
    }
  }
  return false;
}

bool ImageWatch::arm(uint32_t index, const char* path) {
  if (isArmed(index)) {
    return true;
  }
  const int32_t id = addFileWatch(watch_, path);
  if (id < 0) {
    return false;
  }
  if (!armed_.append(Armed{id, index, 0})) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool ImageWatch::takeEvents() {
  FileWatchEvent events[EventsPerRead];
  // Each read counts as a full batch, however few events it brings: 65536 / 64 allows 1024 reads,
  // then the look gives up as if events were lost.
  for (uint32_t taken = 0; taken < MaxEventsPerLook; taken += EventsPerRead) {
    const int32_t count = takeFileWatchEvents(watch_, events, EventsPerRead);
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    for (int32_t e = 0; e < count; ++e) {
      if ((events[e].kinds & FileWatchOverflow) != 0) {
        return false;
      }
      // No stop at the first match: entries sharing an id all get the kinds.
      for (uint32_t i = 0; i < armed_.count(); ++i) {
        if (armed_[i].id == events[e].id) {
          armed_[i].pending |= events[e].kinds;
        }
      }
    }
  }
  return false;
}

bool ImageWatch::takeChange(ImageWatchChange* change) {
  if (!isOpen()) {
    return false;
  }
  if (!takeEvents()) {
    *change = ImageWatchChange{UINT32_MAX, FileWatchOverflow};
    return true;
  }
  // Two rounds: files whose contents changed first, then those with changed attributes.
  const uint32_t rounds[] = {ContentKinds, ~0u};
  // If file 0 has only an attribute change and file 3 was written, file 3 is given first.
  for (const uint32_t wanted : rounds) {
    for (uint32_t i = 0; i < armed_.count(); ++i) {
      if ((armed_[i].pending & wanted) != 0) {
        *change = ImageWatchChange{armed_[i].index, armed_[i].pending};
        armed_[i].pending = 0;
        return true;
      }
    }
  }
  return false;
}

}  // namespace brantis
