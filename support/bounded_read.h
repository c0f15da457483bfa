// Reading the start of a small file the operator names (a settings file, a password file)
// into a new block of fixed size, with the retries and the error the system gives. Only a
// regular file is read: a FIFO, a device or a socket could make the read wait for ever or
// never end, so it is refused before it is opened.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace brantis {

// Reads the file until capacity bytes are there, it ends, or (with toLineEnd) a line feed has
// arrived, into a new block of capacity + 1 bytes, terminated after the *length bytes read;
// release it (wiped first where it may hold a secret). Null when the file cannot be opened
// or read, or is not a regular file; *reason then says why in words for a message (the
// system's text, or what kind of file it is). *mode is the file's mode.
char* readFileStart(const char* path, size_t capacity, bool toLineEnd, size_t* length, mode_t* mode,
                    const char** reason);

}  // namespace brantis
