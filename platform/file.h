// Read-only file access for the core: open an existing file by its UTF-8 path, read at a
// position, query its size, close it, and test whether a name exists at all.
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

// Whether anything (file, folder or other) is found under the name; tells a name that is
// absent from one that exists but could not be opened.
bool pathExists(const char* path);

}  // namespace brantis
