// Read-only file access for the core: open an existing file by its UTF-8 path, read at a
// position, query its size and its stamp (which file, what size, what time), close it, and
// tell an absent name from a file that could not be opened.
// Windows can open a file so that others may read but not write it; Linux has no such
// mandatory share mode, so another process may still write to a file while we read it.
#pragma once

#include <cstdint>

namespace brantis {

using FileHandle = int;
inline constexpr FileHandle InvalidFileHandle = -1;

// Opens an existing regular file or block device for reading, with the sequential-read hint.
// Directories, FIFOs, sockets and character devices are refused like a failed open (and a
// FIFO without a writer does not block the caller). InvalidFileHandle on failure, errno says why.
FileHandle openFileForReading(const char* path);

// Releases the descriptor. It is gone whatever the result (Linux frees it even when close
// reports an error), so a failed close must never be retried on the same number.
bool closeFileHandle(FileHandle handle);

// Reads count bytes at offset, going on after short reads, so that fewer bytes than asked
// means the end of the file was reached. *bytesRead counts what arrived, also on failure.
bool readFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count, uint32_t* bytesRead);

// The size in bytes of a regular file, or of the device behind a block-device handle.
bool queryFileSize(FileHandle handle, uint64_t* size);

// What tells one state of a file's contents from another: which file it is (device and
// inode), its size (a block device's own size) and its last modification time. The change
// time moves with every change to the file, its times included, and no user can set it: a
// modification time put back after a write still leaves it moved. Permissions, owner and
// links move it too, without touching the contents.
struct FileStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  uint64_t links;
  int64_t changedSeconds;
  int64_t changedNanoseconds;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
};

// The stamp of an open file, or of whatever the name leads to now (links followed).
bool queryFileStamp(FileHandle handle, FileStamp* stamp);
bool queryPathStamp(const char* path, FileStamp* stamp);

// Whether an errno from openFileForReading says that nothing is there under the name: the
// name or a folder on its way does not exist.
bool isAbsentError(int error);
// Whether an errno from openFileForReading may go away by itself (descriptors or memory
// running short, a file busy for a moment); any other failure stays until someone acts.
bool isTransientOpenError(int error);

}  // namespace brantis
