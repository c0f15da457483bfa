#include "support/text_conversion.h"

#include <cstring>
#include <type_traits>

#include "platform/code_page.h"
#include "platform/memory.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// Puts a terminator after `written` units, or over the last one when the buffer is full.
template <typename Out>
void terminateAfter(Out* destination, int32_t capacity, int32_t written) {
  if (destination[written - 1] == 0) {
    return;
  }
  destination[written < capacity ? written : capacity - 1] = 0;
}

// The whole text into a new block, then as much of it as fits. False when the block cannot be
// had or the second conversion fails, so that the caller's last resort runs.
template <typename Out, typename In, typename Convert>
bool convertThroughNewBlock(Convert convert, int32_t codePage, Out* destination, int32_t capacity,
                            const In* source, int32_t length) {
  const int32_t needed = convert(codePage, source, length, nullptr, 0, nullptr);
  if (needed <= 0) {
    return false;
  }
  auto* block = static_cast<Out*>(allocate(static_cast<size_t>(needed) * sizeof(Out)));
  if (block == nullptr) {
    return false;
  }
  const int32_t converted = convert(codePage, source, length, block, needed, nullptr);
  if (converted > 0) {
    const int32_t kept = converted < capacity ? converted : capacity - 1;
    std::memcpy(destination, block, static_cast<size_t>(kept) * sizeof(Out));
    destination[kept] = 0;
  }
  release(block);
  return converted > 0;
}

// Last resort: each byte becomes the unit of its value, or each unit keeps its low 8 bits.
template <typename Out, typename In>
void copyUnitForByte(Out* destination, int32_t capacity, const In* source, int32_t length) {
  int32_t i = 0;
  for (; i < capacity - 1 && (length == -1 || i < length); ++i) {
    destination[i] = static_cast<Out>(static_cast<std::make_unsigned_t<In>>(source[i]));
    if (length == -1 && source[i] == 0) {
      break;
    }
  }
  destination[i] = 0;
}

// What the last resort copies: the length itself, or the text before its terminator.
template <typename In>
int32_t lengthAsCopied(const In* source, int32_t length) {
  if (length != -1) {
    return length < 0 ? 0 : length;
  }
  int32_t count = 0;
  while (count < INT32_MAX && source[count] != 0) {
    ++count;
  }
  return count;
}

// Sizes a new block for `count` elements and a terminator, refusing counts whose capacity
// would not fit the conversion routines' arguments.
template <typename T>
T* allocateText(int32_t count) {
  if (count < 0 || count == INT32_MAX) {
    return nullptr;
  }
  return static_cast<T*>(allocate((static_cast<size_t>(count) + 1) * sizeof(T)));
}

}  // namespace

int32_t resolveCodePageForBytes(int32_t codePage, const char* source, int32_t length) {
  if (codePage != AutomaticCodePage) {
    return codePage;
  }
  return looksLikeUtf8(source, length) ? Utf8CodePage : AnsiCodePage;
}

int32_t resolveCodePageForUnits(int32_t codePage, const char16_t* source, int32_t length) {
  if (codePage != AutomaticCodePage) {
    return codePage;
  }
  return needsUtf8(source, length) ? Utf8CodePage : AnsiCodePage;
}

char16_t* toWide(int32_t codePage, char16_t* destination, int32_t capacity, const char* source,
                 int32_t length) {
  if (destination == nullptr || capacity <= 0) {
    return destination;
  }
  if (source == nullptr) {
    destination[0] = 0;
    return destination;
  }
  const int32_t resolved = resolveCodePageForBytes(codePage, source, length);
  int32_t written = 0;
  CodePageError error = CodePageError::None;
  if (resolved == Utf8CodePage) {
    written = decodeUtf8(destination, capacity, source, length);
    written = written < 0 ? -written : written;
  } else {
    written = multiByteToWide(resolved, source, length, destination, capacity, &error);
  }
  if (written > 0) {
    terminateAfter(destination, capacity, written);
    return destination;
  }
  if (error == CodePageError::InsufficientBuffer &&
      convertThroughNewBlock(multiByteToWide, resolved, destination, capacity, source, length)) {
    return destination;
  }
  copyUnitForByte(destination, capacity, source, length);
  return destination;
}

char* toMultiByte(int32_t codePage, char* destination, int32_t capacity, const char16_t* source,
                  int32_t length) {
  if (destination == nullptr || capacity <= 0) {
    return destination;
  }
  if (source == nullptr) {
    destination[0] = 0;
    return destination;
  }
  const int32_t resolved = resolveCodePageForUnits(codePage, source, length);
  int32_t written = 0;
  CodePageError error = CodePageError::None;
  if (resolved == Utf8CodePage) {
    written = encodeUtf8(destination, capacity, source, length);
    if (written == 0) {
      // Characters are never written in part: either there was none, or the first did not
      // fit. Both cut to the empty text; copying low bytes would invent bytes of no character.
      destination[0] = 0;
      return destination;
    }
    written = written < 0 ? -written : written;
  } else {
    written = wideToMultiByte(resolved, source, length, destination, capacity, &error);
  }
  if (written > 0) {
    terminateAfter(destination, capacity, written);
    return destination;
  }
  if (error == CodePageError::InsufficientBuffer &&
      convertThroughNewBlock(wideToMultiByte, resolved, destination, capacity, source, length)) {
    return destination;
  }
  copyUnitForByte(destination, capacity, source, length);
  return destination;
}

int32_t wideLength(int32_t codePage, const char* source, int32_t length) {
  if (source == nullptr) {
    return 0;
  }
  const int32_t resolved = resolveCodePageForBytes(codePage, source, length);
  const int32_t count = resolved == Utf8CodePage
                            ? utf16LengthOfUtf8(source, length)
                            : multiByteToWide(resolved, source, length, nullptr, 0, nullptr);
  if (count == 0) {
    return lengthAsCopied(source, length);
  }
  return length == -1 ? count - 1 : count;
}

int32_t multiByteLength(int32_t codePage, const char16_t* source, int32_t length) {
  if (source == nullptr) {
    return 0;
  }
  const int32_t resolved = resolveCodePageForUnits(codePage, source, length);
  const int32_t count = resolved == Utf8CodePage
                            ? utf8LengthOfUtf16(source, length)
                            : wideToMultiByte(resolved, source, length, nullptr, 0, nullptr);
  if (count == 0) {
    return lengthAsCopied(source, length);
  }
  return length == -1 ? count - 1 : count;
}

char16_t* newWide(int32_t codePage, const char* source) {
  const int32_t length = wideLength(codePage, source, -1);
  auto* text = allocateText<char16_t>(length);
  if (text == nullptr) {
    return nullptr;
  }
  return toWide(codePage, text, length + 1, source, -1);
}

char* newMultiByte(int32_t codePage, const char16_t* source) {
  const int32_t length = multiByteLength(codePage, source, -1);
  auto* text = allocateText<char>(length);
  if (text == nullptr) {
    return nullptr;
  }
  return toMultiByte(codePage, text, length + 1, source, -1);
}

}  // namespace brantis
