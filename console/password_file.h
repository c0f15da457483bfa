// The password file of brantis-server: its first line is the password, read as brantis-client
// reads its own password file, so that one file serves both sides of a session.
#pragma once

#include <cstddef>

namespace brantis {

// Bytes of the file that are read at most; a longer first line is cut there.
constexpr size_t MaxPasswordFileBytes = 4096;

// The first line of the file without its line end ("\n", "\r\n" or "\r"), as a new block of
// MaxPasswordFileBytes + 1 bytes the caller wipes and releases; null with errno set when the
// file cannot be read. *othersMayRead tells whether the group or other users may read the
// file (a regular file only).
char* readPasswordFile(const char* path, bool* othersMayRead);

}  // namespace brantis
