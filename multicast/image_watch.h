// The watch over the files of an image set while the server may send them: each file is
// armed by its index when the set opens it, and a look takes every change reported since the
// last one, so that nothing written to a file of the set between two looks goes unseen.
#pragma once

#include <cstdint>

#include "platform/file_watch.h"
#include "support/grow_array.h"

namespace brantis {

// What a look found. A change of attributes only may leave the contents as they were: the
// set compares the file with what it recorded before it calls it a change.
struct ImageWatchChange {
  uint32_t index;  // the file; UINT32_MAX when events were lost and any file may have changed
  uint32_t kinds;  // FileWatchKind bits
};

class ImageWatch {
 public:
  ImageWatch();
  ~ImageWatch();
  ImageWatch(const ImageWatch&) = delete;
  ImageWatch& operator=(const ImageWatch&) = delete;

  // Creates the watch; false (errno) when the system has none to give.
  bool open();
  void close();
  bool isOpen() const { return watch_ != InvalidFileWatch; }

  // Watches file `index` under its name; false (errno) when it cannot be watched.
  bool arm(uint32_t index, const char* path);
  bool isArmed(uint32_t index) const;

  // Takes every change that arrived and gives one in *change: true when there is one. A file
  // written, deleted or moved comes before files whose attributes changed; each is given
  // once, so the caller looks again until false. At most MaxEventsPerLook events are taken
  // per look; a look that finds more reports them as lost.
  bool takeChange(ImageWatchChange* change);
  static constexpr uint32_t MaxEventsPerLook = 65536;

 private:
  struct Armed {
    int32_t id;
    uint32_t index;
    uint32_t pending;  // kinds reported and not given out yet
  };
  // False when events were lost (or the watch failed): any file may have changed.
  bool takeEvents();

  FileWatch watch_ = InvalidFileWatch;
  GrowArray<Armed> armed_;
};

}  // namespace brantis
