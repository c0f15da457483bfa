#include <sys/stat.h>

#include "platform/memory.h"
#include "session/session_core.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// Room for any name the system can open (PATH_MAX bytes) with a continuation's ".N", in
// UTF-16 units and in UTF-8.
constexpr uint32_t NameUnits = 4096 + 16;
constexpr size_t NameBytes = NameUnits * 3;

}  // namespace

// The files are found anew by a set of its own, so that the server's set stays as configured.
int64_t SessionCore::imageFileIndex(const struct stat& target) {
  auto* wide = static_cast<char16_t*>(allocate(NameUnits * sizeof(char16_t)));
  auto* name = static_cast<char*>(allocate(NameBytes));
  bool named = false;
  if (wide != nullptr && name != nullptr) {
    // The set's lock: the name is the set's, and a scan of it may run on another thread.
    const ImageFileSet::ReadAccess image(files);
    named = image->baseName() != nullptr;
    if (named) {
      image->nameOfFile(0, wide, NameUnits);
    }
  }
  ImageFileSet set;
  // This thread's own set, held as every set's operations need.
  const ImageFileSet::Access own(set);
  int64_t found = -1;
  if (named && set.setFileName(wide) == Result::Success) {
    set.scan();
  }
  for (uint32_t index = 0; named && index < set.fileCount() && found < 0; ++index) {
    set.nameOfFile(index, wide, NameUnits);
    struct stat status {};
    if (encodeUtf8(name, static_cast<int32_t>(NameBytes), wide, -1) > 0 && stat(name, &status) == 0 &&
        status.st_dev == target.st_dev && status.st_ino == target.st_ino) {
      found = index;
    }
  }
  release(name);
  release(wide);
  return found;
}

}  // namespace brantis
