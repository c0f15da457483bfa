// Fuzz target: the UTF-8 codec and the text conversions on top of it, with any bytes and any
// UTF-16 units, whole and cut to every buffer size. The length routines must agree with what
// the converters write, and nothing may be written past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "platform/memory.h"
#include "support/text_conversion.h"
#include "support/utf8_codec.h"

using namespace brantis;

namespace {

int32_t magnitude(int32_t value) { return value < 0 ? -value : value; }

bool hasLoneSurrogate(const char16_t* units, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

template <typename Unit>
int32_t terminatedLength(const Unit* text, int32_t capacity) {
  int32_t n = 0;
  while (n < capacity && text[n] != 0) {
    ++n;
  }
  return n;
}

// The bytes as UTF-8: exact lengths, whole decoding, decoding cut at `cut` units.
void bytesSide(const char* bytes, int32_t count, int32_t cut, int32_t codePage) {
  const int32_t units = utf16LengthOfUtf8(bytes, count);
  check(units >= 0 && units <= count);
  looksLikeUtf8(bytes, count);
  if (count > 0) {
    check(units > 0);
    auto* whole = new char16_t[units];
    check(decodeUtf8(whole, units, bytes, count) == units);
    if (cut < units) {
      auto* part = new char16_t[cut == 0 ? 1 : cut];
      const int32_t written = decodeUtf8(cut == 0 ? nullptr : part, cut, bytes, count);
      check(magnitude(written) <= cut);
      check(cut == 0 ? written == 0 : written < 0);
      delete[] part;
    }
    delete[] whole;
  } else {
    check(units == 0);
  }

  // The conversion with the code page chosen by the input; a copy that ends at its first NUL
  // and carries a terminator, for the -1 length form too.
  const int32_t plain = terminatedLength(bytes, count);
  auto* terminated = new char[plain + 1];
  std::memcpy(terminated, bytes, plain);
  terminated[plain] = 0;
  const int32_t needed = wideLength(codePage, terminated, -1);
  check(needed >= 0);
  check(wideLength(codePage, terminated, plain) == needed);
  auto* wide = new char16_t[needed + 1];
  toWide(codePage, wide, needed + 1, terminated, -1);
  check(terminatedLength(wide, needed + 1) == needed);
  const int32_t room = cut < needed + 1 ? cut : needed + 1;
  if (room > 0) {
    auto* part = new char16_t[room];
    toWide(codePage, part, room, terminated, -1);
    check(terminatedLength(part, room) < room);
    delete[] part;
  }
  char16_t* made = newWide(codePage, terminated);
  if (made != nullptr) {
    check(terminatedLength(made, needed + 1) == needed);
    check(std::memcmp(made, wide, sizeof(char16_t) * static_cast<size_t>(needed)) == 0);
    release(made);
  }
  delete[] wide;
  delete[] terminated;
}

// The bytes in pairs as UTF-16: exact lengths, whole encoding, encoding cut at `cut` bytes,
// and the round trip of text without lone surrogates.
void unitsSide(const uint8_t* data, size_t size, int32_t cut, int32_t codePage) {
  const int32_t count = static_cast<int32_t>(size / 2);
  auto* units = new char16_t[count == 0 ? 1 : count];
  for (int32_t i = 0; i < count; ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  needsUtf8(units, count);
  const int32_t bytes = utf8LengthOfUtf16(units, count);
  check(bytes >= 0 && bytes <= 3 * count);
  if (count > 0) {
    auto* whole = new char[bytes == 0 ? 1 : bytes];
    check(encodeUtf8(whole, bytes, units, count) == bytes);
    if (!hasLoneSurrogate(units, count)) {
      auto* back = new char16_t[count];
      check(decodeUtf8(back, count, whole, bytes) == count);
      check(std::memcmp(back, units, sizeof(char16_t) * static_cast<size_t>(count)) == 0);
      check(utf16LengthOfUtf8(whole, bytes) == count);
      delete[] back;
    }
    if (cut < bytes) {
      auto* part = new char[cut == 0 ? 1 : cut];
      const int32_t written = encodeUtf8(cut == 0 ? nullptr : part, cut, units, count);
      check(magnitude(written) <= cut);
      check(written <= 0);
      delete[] part;
    }
    delete[] whole;
  } else {
    check(bytes == 0);
  }

  const int32_t plain = terminatedLength(units, count);
  auto* terminated = new char16_t[plain + 1];
  std::memcpy(terminated, units, sizeof(char16_t) * static_cast<size_t>(plain));
  terminated[plain] = 0;
  const int32_t needed = multiByteLength(codePage, terminated, -1);
  check(needed >= 0);
  check(multiByteLength(codePage, terminated, plain) == needed);
  auto* narrow = new char[needed + 1];
  toMultiByte(codePage, narrow, needed + 1, terminated, -1);
  check(terminatedLength(narrow, needed + 1) == needed);
  const int32_t room = cut < needed + 1 ? cut : needed + 1;
  if (room > 0) {
    auto* part = new char[room];
    toMultiByte(codePage, part, room, terminated, -1);
    check(terminatedLength(part, room) < room);
    delete[] part;
  }
  delete[] narrow;
  delete[] terminated;
  delete[] units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) {
    return 0;
  }
  // Byte 0: the cut; byte 1: the code page; the rest is the text.
  const int32_t cut = data[0] % 64;
  static const int32_t codePages[] = {AutomaticCodePage, Utf8CodePage, 0};
  const int32_t codePage = codePages[data[1] % 3];
  const uint8_t* text = data + 2;
  const size_t length = size - 2;
  auto* bytes = new char[length == 0 ? 1 : length];
  if (length != 0) {
    std::memcpy(bytes, text, length);
  }
  bytesSide(bytes, static_cast<int32_t>(length), cut, codePage);
  unitsSide(text, length, cut, codePage);
  delete[] bytes;
  return 0;
}
