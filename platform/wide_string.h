// UTF-16 text as the core keeps it: char16_t strings and u"..." literals, with the few
// C-library routines (length, copy, compare) that the standard library lacks for char16_t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

// Characters before the terminator; a null text has length 0.
size_t wideLength(const char16_t* text);

// Copies at most capacity-1 characters and a terminator; nothing when capacity is 0.
void wideCopy(char16_t* destination, size_t capacity, const char16_t* source);

// Compares two texts, letters A-Z and a-z taken as equal; null sorts as empty.
int wideCompareIgnoreAsciiCase(const char16_t* left, const char16_t* right);

}  // namespace brantis
