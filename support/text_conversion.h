// Conversion between the UTF-16 text of the window and the log and the 8-bit text the
// server keeps and receives. The automatic code page writes UTF-8 only where a character
// above U+00FF needs it and reads UTF-8 only where the bytes hold a well-formed sequence.
#pragma once

#include <cstdint>

namespace brantis {

// Code page arguments: -1 picks per text, 65001 is UTF-8 through the system's own codec, and
// anything else goes to the platform's code-page conversion (0 is the ANSI code page).
constexpr int32_t AutomaticCodePage = -1;
constexpr int32_t Utf8CodePage = 65001;

// What every caller passes. The session name and the password are compared and hashed as the
// bytes this choice gives, so it is fixed.
constexpr int32_t conversionCodePage = AutomaticCodePage;

// The code page the automatic choice takes for these bytes or units; any other code page
// comes back unchanged.
int32_t resolveCodePageForBytes(int32_t codePage, const char* source, int32_t length);
int32_t resolveCodePageForUnits(int32_t codePage, const char16_t* source, int32_t length);

// Convert into a caller's buffer (capacity in units or bytes; length in bytes or units, -1
// up to the terminator). The result is always terminated when the capacity is not 0 and cut
// when it does not fit (the cut may split a surrogate pair or a UTF-8 sequence); text the
// code page cannot convert at all is copied unit for byte. A null source counts as empty.
// Both return the destination.
char16_t* toWide(int32_t codePage, char16_t* destination, int32_t capacity, const char* source,
                 int32_t length);
char* toMultiByte(int32_t codePage, char* destination, int32_t capacity, const char16_t* source,
                  int32_t length);

// Units or bytes the text converts to, without a terminator: the capacity minus one that
// toWide and toMultiByte need for it to arrive whole.
int32_t wideLength(int32_t codePage, const char* source, int32_t length);
int32_t multiByteLength(int32_t codePage, const char16_t* source, int32_t length);

// New terminated strings sized exactly (release them with `release`); null when memory runs
// out. A null source gives an empty string.
char16_t* newWide(int32_t codePage, const char* source);
char* newMultiByte(int32_t codePage, const char16_t* source);

}  // namespace brantis
