/*
 * Converts between UTF-8 and UTF-16 one character at a time, and scans text to help choose an
 * encoding. The converters and the length counters share decodeAt or encodeAt, so a counted size
 * matches what a conversion with enough room writes. A length of -1 means terminated text, whose
 * terminator is converted and counted as well; other negative lengths are refused. The converters
 * return a negative count when the output was cut.
 */
#include "support/utf8_codec.h"

#include <cstdint>

namespace brantis {

namespace {

constexpr char16_t ReplacementCharacter = 0xFFFD;

// One decoded piece of the source: a character (one or two units) or a stray byte.
struct DecodeStep {
  char16_t units[2];
  int32_t unitCount;
  // At least 1, so the loops that advance by it cannot stall.
  int32_t byteCount;
};

// Total bytes of the form a lead byte announces (2 to 6), or 0 for any other byte.
int32_t formLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  if ((lead & 0xFC) == 0xF8) return 5;
  if ((lead & 0xFE) == 0xFC) return 6;
  // ASCII, continuation bytes (0x80 to 0xBF), 0xFE and 0xFF.
  return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether a complete sequence starts at p. `remaining` counts the bytes from p to the end of
// the source, or is -1 for a terminated source: the terminator is no continuation byte, so
// the scan never passes it.
bool isCompleteSequence(const unsigned char* p, int32_t remaining) {
  const int32_t total = formLength(p[0]);
  // The length is tested before the later bytes are read, so a sequence cut off by the end of the
  // source counts as incomplete.
  if (total == 0 || (remaining != -1 && remaining < total)) {
    return false;
  }
  for (int32_t k = 1; k < total; ++k) {
    if (!isContinuation(p[k])) {
      return false;
    }
  }
  return true;
}

// Checks the form first and the value second: a broken form consumes one byte, while a complete
// form with an unacceptable value consumes all its bytes as one replacement character.
DecodeStep decodeAt(const unsigned char* p, int32_t remaining) {
  if (!isCompleteSequence(p, remaining)) {
    return {{static_cast<char16_t>(p[0]), 0}, 1, 1};  // ASCII, or a stray byte as Latin-1
  }
  // Smallest code point for each byte count, used as the index. C0 80 decodes to 0, below the 0x80
  // of two-byte forms, and is replaced.
  static constexpr uint32_t FormMinimum[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  const int32_t total = formLength(p[0]);
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three. E2 82 AC
  // starts with 2, then gives 0x82 and finally 0x20AC.
  uint32_t codePoint = p[0] & (0x7Fu >> total);
  for (int32_t k = 1; k < total; ++k) {
    codePoint = (codePoint << 6) | (p[k] & 0x3Fu);
  }
  // Five- and six-byte forms end here whatever they hold, since their minimum already exceeds
  // 0x10FFFF.
  if (codePoint < FormMinimum[total] || codePoint > 0x10FFFF) {
    return {{ReplacementCharacter, 0}, 1, total};
  }
  if (codePoint <= 0xFFFF) {
    return {{static_cast<char16_t>(codePoint), 0}, 1, total};
  }
  // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
  // DE00.
  const uint32_t offset = codePoint - 0x10000;
  return {{static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))},
          2,
          total};
}

// One character of UTF-16 text: its code point and how many units it took.
struct EncodeStep {
  uint32_t codePoint;
  int32_t unitCount;
};

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `remaining` as for isCompleteSequence; a terminated source always has a next unit to look
// at after a high surrogate (at worst its terminator).
EncodeStep encodeAt(const char16_t* p, int32_t remaining) {
  const char16_t unit = p[0];
  // The count is checked before p[1] is read, so a high surrogate at the end of a counted source
  // is treated as unpaired.
  if (isHighSurrogate(unit) && (remaining == -1 || remaining > 1) && isLowSurrogate(p[1])) {
    return {0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00u), 2};
  }
  // Only the unpaired unit is consumed; the next one is examined on its own.
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
    return {ReplacementCharacter, 1};
  }
  return {unit, 1};
}

int32_t encodedSize(uint32_t codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  return 4;
}

// Keeps -1 as the mark of a terminated source instead of turning it into a count.
int32_t remainingFrom(int32_t index, int32_t length) { return length == -1 ? -1 : length - index; }

bool hasMore(int32_t index, int32_t length) { return length == -1 || index < length; }

// Counts are summed in 64 bits because one unit can take three bytes, which may pass the 32-bit
// range.
int32_t saturate(int64_t count) { return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count); }

}  // namespace

// One complete sequence anywhere is enough, and only its form is checked, not its value. Pure
// ASCII gives false, as does a lone E9 before a space, whereas C3 A9 gives true.
bool looksLikeUtf8(const char* source, int32_t length) {
  if (source == nullptr || length < -1) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  for (int32_t i = 0; hasMore(i, length) && !(length == -1 && bytes[i] == 0); ++i) {
    if (isCompleteSequence(bytes + i, remainingFrom(i, length))) {
      return true;
    }
  }
  return false;
}

bool needsUtf8(const char16_t* source, int32_t length) {
  if (source == nullptr || length < -1) {
    return false;
  }
  for (int32_t i = 0; hasMore(i, length) && !(length == -1 && source[i] == 0); ++i) {
    // Surrogates lie above 0xFF, so characters outside the basic plane are caught without pairing
    // them.
    if (source[i] > 0xFF) {
      return true;
    }
  }
  return false;
}

int32_t decodeUtf8(char16_t* destination, int32_t capacity, const char* source, int32_t length) {
  if (destination == nullptr || capacity <= 0 || source == nullptr || length < -1) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  int32_t written = 0;
  int32_t i = 0;
  while (hasMore(i, length)) {
    // Tested only while source remains, so an exact fit is no cut: "abc" with length 3 and
    // capacity 3 returns 3. With length -1 the terminator is still due, and the result is -3 with
    // none written.
    if (written == capacity) {
      return -written;
    }
    const bool terminator = length == -1 && bytes[i] == 0;
    const DecodeStep step = decodeAt(bytes + i, remainingFrom(i, length));
    // A pair is not split: the single place left gets the replacement character, and the text ends
    // as cut.
    if (step.unitCount == 2 && capacity - written < 2) {
      destination[written++] = ReplacementCharacter;
      return -written;
    }
    for (int32_t k = 0; k < step.unitCount; ++k) {
      destination[written++] = step.units[k];
    }
    if (terminator) {
      break;
    }
    i += step.byteCount;
  }
  return written;
}

int32_t encodeUtf8(char* destination, int32_t capacity, const char16_t* source, int32_t length) {
  if (destination == nullptr || capacity <= 0 || source == nullptr || length < -1) {
    return 0;
  }
  int32_t written = 0;
  int32_t i = 0;
  while (hasMore(i, length)) {
    const bool terminator = length == -1 && source[i] == 0;
    const EncodeStep step = encodeAt(source + i, remainingFrom(i, length));
    const int32_t size = encodedSize(step.codePoint);
    // Characters are written whole or not at all, so places may stay unused: two U+20AC into 4
    // bytes write 3 and return -3. If the first does not fit, the result is 0, the same as for
    // empty or refused input.
    if (capacity - written < size) {
      return -written;
    }
    char* out = destination + written;
    const uint32_t c = step.codePoint;
    switch (size) {
      case 1:
        out[0] = static_cast<char>(c);
        break;
      case 2:
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        break;
      case 3:
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        break;
      default:
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        break;
    }
    written += size;
    // Tested after the write, so the zero is stored and included in the count.
    if (terminator) {
      break;
    }
    i += step.unitCount;
  }
  return written;
}

// For terminated text the result includes the terminator: "a" followed by C3 A9 gives 3, and
// wideLength takes the one off again.
int32_t utf16LengthOfUtf8(const char* source, int32_t length) {
  if (source == nullptr || length < -1) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  int64_t count = 0;
  int32_t i = 0;
  while (hasMore(i, length)) {
    const bool terminator = length == -1 && bytes[i] == 0;
    const DecodeStep step = decodeAt(bytes + i, remainingFrom(i, length));
    count += step.unitCount;
    if (terminator) {
      break;
    }
    i += step.byteCount;
  }
  return saturate(count);
}

int32_t utf8LengthOfUtf16(const char16_t* source, int32_t length) {
  if (source == nullptr || length < -1) {
    return 0;
  }
  int64_t count = 0;
  int32_t i = 0;
  while (hasMore(i, length)) {
    const bool terminator = length == -1 && source[i] == 0;
    const EncodeStep step = encodeAt(source + i, remainingFrom(i, length));
    // Unpaired surrogates count as the three bytes of their replacement, just as encodeUtf8 writes
    // them.
    count += encodedSize(step.codePoint);
    if (terminator) {
      break;
    }
    i += step.unitCount;
  }
  return saturate(count);
}

}  // namespace brantis
