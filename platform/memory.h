// Allocation that never throws: every request reports failure as null, and every caller
// checks. Blocks come from the C heap and go back with release (null is allowed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

void* allocate(size_t bytes);
void* reallocate(void* block, size_t bytes);
void release(void* block);

// Bytes for count characters of UTF-16 text plus a terminator; SIZE_MAX (a request that
// fails) when the product would overflow.
size_t wideBytesFor(size_t count);

// A new copy of text; a new empty string for null; null when memory runs out.
char16_t* duplicateString(const char16_t* text);

}  // namespace brantis
