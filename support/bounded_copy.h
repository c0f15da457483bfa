// Copying 8-bit text into a fixed buffer: the copy stops at the source's terminator or at a
// maximum count, and the destination is always terminated.
#pragma once

#include <cstdint>

namespace brantis {

// Copies at most maxCount bytes of source, stopping at its NUL, then writes a NUL after the
// last copied byte: destination must hold maxCount + 1 bytes. A maxCount of 0 writes nothing.
// Returns destination.
char* copyBounded(char* destination, const char* source, uint32_t maxCount);

}  // namespace brantis
