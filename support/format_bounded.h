// Bounded printf-style formatting of UTF-16 text with the Windows wide conversion letters
// (%s and %ws wide text, %hs 8-bit text, %c a wide character). The buffer always ends
// terminated; text that does not fit is cut to capacity-1 characters.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace brantis {

// Characters written without the terminator, or -1 when the capacity is 0 (nothing written),
// when the format is malformed, or when the text did not fit.
int formatBounded(char16_t* buffer, uint32_t capacity, const char16_t* format, ...);
int formatBoundedV(char16_t* buffer, uint32_t capacity, const char16_t* format, va_list arguments);

}  // namespace brantis
