// printf-style formatting into UTF-16 text with the Windows wide conventions: %s, %ls and %ws
// take char16_t text, %hs 8-bit text (each byte becomes one unit, no decoding), %c a wide
// character, %hc an 8-bit one. Integers, floating point, %p and %% as usual.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace brantis {

// Writes at most capacity-1 characters and a terminator (nothing when capacity is 0).
// Returns the length the whole text would have, or -1 for a malformed or unsupported
// conversion, a failed floating-point conversion, or a text longer than INT_MAX.
// Supported: flags "-0+ #", width and precision (also '*'), the length modifiers h, l, ll,
// z, I64 (and w for text), and the conversions d i u x X o c s f F e E g G p %.
int formatWide(char16_t* buffer, size_t capacity, const char16_t* format, ...);
int formatWideV(char16_t* buffer, size_t capacity, const char16_t* format, va_list arguments);

}  // namespace brantis
