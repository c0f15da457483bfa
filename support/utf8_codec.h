// The system's own UTF-8 codec: malformed input maps the same way on every machine
// (stray bytes keep their Latin-1 value, overlong forms become U+FFFD, lone surrogates
// pass through on decoding and become U+FFFD on encoding). Lengths of -1 mean "up to and
// including the terminator"; a null source or any other negative length counts as empty.
#pragma once

#include <cstdint>

namespace brantis {

// True when the bytes hold at least one well-formed multi-byte sequence.
bool looksLikeUtf8(const char* source, int32_t length);

// True when some unit is above U+00FF, so the text cannot be written in the ANSI code page.
bool needsUtf8(const char16_t* source, int32_t length);

// Units written: positive when the source was used up (with -1 the terminator is written and
// counted), negative when the destination filled first, 0 for an empty source or when nothing
// could be written (capacity 0 or a null destination). A character above U+FFFF that finds
// one unit of room left is written as U+FFFD, and decoding stops there.
int32_t decodeUtf8(char16_t* destination, int32_t capacity, const char* source, int32_t length);

// Bytes written: positive when the source was used up (with -1 the terminator is written and
// counted), negative when the next character did not fit, 0 for an empty source or when
// nothing could be written. A character is never written in part.
int32_t encodeUtf8(char* destination, int32_t capacity, const char16_t* source, int32_t length);

// Units the bytes decode to; with -1 the terminator is counted.
int32_t utf16LengthOfUtf8(const char* source, int32_t length);

// Bytes the units encode to; with -1 the terminator is counted.
int32_t utf8LengthOfUtf16(const char16_t* source, int32_t length);

}  // namespace brantis
