// The system ANSI code page of the core: Windows-1252 in both directions, with the result
// conventions of the system's own conversion calls (count written, or the count needed for
// a capacity of 0; 0 on failure, with the reason). A length of -1 means up to and including
// the terminator, which is then converted and counted.
#pragma once

#include <cstdint>

namespace brantis {

// Code page 0 names the ANSI code page, as 1252 does; every other value is refused.
constexpr int32_t AnsiCodePage = 0;

enum class CodePageError : uint8_t {
  None,
  // The destination was too small; the caller may convert into a larger block.
  InsufficientBuffer,
  // Unknown code page, null or empty source, negative capacity or a null destination.
  InvalidParameter,
};

// 8-bit to UTF-16. Every byte gives one unit; the five bytes without a character
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) give the unit of the same value. On InsufficientBuffer the
// destination holds the first `capacity` units. `error` may be null.
int32_t multiByteToWide(int32_t codePage, const char* source, int32_t length, char16_t* destination,
                        int32_t capacity, CodePageError* error);

// UTF-16 to 8-bit. A character without a byte in the code page (a surrogate pair counts as
// one character) becomes '?'. On InsufficientBuffer the destination holds the first
// `capacity` bytes. `error` may be null.
int32_t wideToMultiByte(int32_t codePage, const char16_t* source, int32_t length, char* destination,
                        int32_t capacity, CodePageError* error);

}  // namespace brantis
