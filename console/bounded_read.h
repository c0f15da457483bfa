// Reading the start of a small file the operator names (a settings file, a password file)
// into a new block of fixed size, with the retries and the error the system gives.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace brantis {

// Reads the file until capacity bytes are there, it ends, or (with toLineEnd) a line feed has
// arrived, into a new block of capacity + 1 bytes, terminated after the *length bytes read;
// release it (wiped first where it may hold a secret). Null with errno set when the file
// cannot be opened or read. *mode is the file's mode when it is a regular file, else 0.
char* readFileStart(const char* path, size_t capacity, bool toLineEnd, size_t* length, mode_t* mode);

}  // namespace brantis
