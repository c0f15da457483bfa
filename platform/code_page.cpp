/*
 * Converts between Windows-1252 and UTF-16 with one table of 32 units, indexed on the way to
 * UTF-16 and searched on the way back. Both directions first check the arguments, then turn a
 * length of -1 into a real count, then convert. Since an empty source is refused, a successful
 * call returns at least 1 and a result of 0 means failure.
 */
#include "platform/code_page.h"

#include <cstddef>

namespace brantis {

namespace {

// Bytes 0x80 to 0x9F; all other bytes are their Latin-1 characters. The five bytes that
// Windows-1252 leaves undefined map to the unit of their own value.
constexpr char16_t HighControlRange[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char ReplacementByte = '?';

bool isSupported(int32_t codePage) { return codePage == AnsiCodePage || codePage == 1252; }

void report(CodePageError* error, CodePageError value) {
  if (error != nullptr) {
    *error = value;
  }
}

// With -1, "ab" counts as 3, its terminator included. An explicit length is taken as it stands:
// zeros inside it are converted like other characters, and no terminator is added.
template <typename T>
int32_t effectiveLength(const T* source, int32_t length) {
  if (length != -1) {
    return length;
  }
  int32_t count = 0;
  while (source[count] != 0) {
    ++count;
  }
  return count + 1;
}

bool validArguments(int32_t codePage, const void* source, int32_t length, const void* destination,
                    int32_t capacity) {
  // A null destination is allowed only with a capacity of 0, the request for the needed size.
  return isSupported(codePage) && source != nullptr && length != 0 && length >= -1 && capacity >= 0 &&
         (capacity == 0 || destination != nullptr);
}

char16_t byteToUnit(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? HighControlRange[byte - 0x80] : static_cast<char16_t>(byte);
}

char unitToByte(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    return static_cast<char>(unit);
  }
  // The position in the table gives the byte: 0x20AC is entry 0 and becomes 0x80. Unit 0x0081 is
  // in the table and returns to its own byte, but 0x0080 is not and becomes '?'.
  for (size_t i = 0; i < sizeof(HighControlRange) / sizeof(HighControlRange[0]); ++i) {
    if (HighControlRange[i] == unit) {
      return static_cast<char>(0x80 + i);
    }
  }
  return ReplacementByte;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

int32_t multiByteToWide(int32_t codePage, const char* source, int32_t length, char16_t* destination,
                        int32_t capacity, CodePageError* error) {
  if (!validArguments(codePage, source, length, destination, capacity)) {
    report(error, CodePageError::InvalidParameter);
    return 0;
  }
  const int32_t count = effectiveLength(source, length);
  // Each byte gives one unit, so the needed size is known without converting anything.
  if (capacity == 0) {
    report(error, CodePageError::None);
    return count;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (i == capacity) {
      report(error, CodePageError::InsufficientBuffer);
      return 0;
    }
    destination[i] = byteToUnit(static_cast<unsigned char>(source[i]));
  }
  report(error, CodePageError::None);
  return count;
}

int32_t wideToMultiByte(int32_t codePage, const char16_t* source, int32_t length, char* destination,
                        int32_t capacity, CodePageError* error) {
  if (!validArguments(codePage, source, length, destination, capacity)) {
    report(error, CodePageError::InvalidParameter);
    return 0;
  }
  const int32_t count = effectiveLength(source, length);
  int32_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    char byte = ReplacementByte;
    // The bound on i + 1 keeps the look-ahead inside the source. A surrogate without its partner
    // goes to unitToByte and also ends as '?'. The letter A followed by a pair is three units and
    // gives two bytes.
    if (isHighSurrogate(source[i]) && i + 1 < count && isLowSurrogate(source[i + 1])) {
      ++i;  // a pair is one character, and no character above U+FFFF has a byte
    } else {
      byte = unitToByte(source[i]);
    }
    // Pairs make the result shorter than the source, so a size request runs the same loop and only
    // counts.
    if (capacity != 0) {
      if (written == capacity) {
        report(error, CodePageError::InsufficientBuffer);
        return 0;
      }
      destination[written] = byte;
    }
    ++written;
  }
  report(error, CodePageError::None);
  return written;
}

}  // namespace brantis
