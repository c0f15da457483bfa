// Change notification for single files (inotify): a watch descriptor, files added to it by
// name, and the changes that arrived, taken without waiting. A watch follows the file (the
// inode), not its name, so it sees writes through any name or descriptor.
#pragma once

#include <cstdint>

namespace brantis {

using FileWatch = int;
inline constexpr FileWatch InvalidFileWatch = -1;

// What happened to a watched file. Attributes covers a change of its times, permissions or
// link count (an unlink of a file still open elsewhere) and a writer closing it.
enum FileWatchKind : uint32_t {
  FileWritten = 0x1,
  FileAttributes = 0x2,
  FileDeleted = 0x4,
  FileMoved = 0x8,
  // The watch itself: events were lost (the system's queue overflowed), or the file's watch
  // was removed.
  FileWatchOverflow = 0x10,
  FileWatchRemoved = 0x20,
};

struct FileWatchEvent {
  int32_t id;  // what addFileWatch returned; -1 for an overflow
  uint32_t kinds;
};

// InvalidFileWatch on failure, errno says why.
FileWatch openFileWatch();
void closeFileWatch(FileWatch watch);

// Watches the file under the name for writes, truncation, deletion, moves and attribute
// changes. The id (above 0), or -1 with errno. The same file added twice gives the same id.
int32_t addFileWatch(FileWatch watch, const char* path);

// Takes up to capacity events that have arrived, without waiting: the count taken, 0 when
// none is waiting, -1 when the read failed (errno).
int32_t takeFileWatchEvents(FileWatch watch, FileWatchEvent* events, uint32_t capacity);

}  // namespace brantis
