/*
 * Length, bounded copy and ordering for zero-terminated char16_t text, with a null text treated as
 * an empty one throughout.
 */
#include "platform/wide_string.h"

namespace brantis {

namespace {

char16_t foldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

size_t wideLength(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  size_t length = 0;
  while (text[length] != 0) {
    ++length;
  }
  return length;
}

void wideCopy(char16_t* destination, size_t capacity, const char16_t* source) {
  if (capacity == 0) {
    return;
  }
  size_t i = 0;
  if (source != nullptr) {
    // Testing i + 1 keeps one unit free for the terminator: with capacity 4, "abcdef" is stored as
    // "abc".
    for (; i + 1 < capacity && source[i] != 0; ++i) {
      destination[i] = source[i];
    }
  }
  destination[i] = 0;
}

int wideCompareIgnoreAsciiCase(const char16_t* left, const char16_t* right) {
  static const char16_t empty[1] = {0};
  const char16_t* a = left != nullptr ? left : empty;
  const char16_t* b = right != nullptr ? right : empty;
  for (;; ++a, ++b) {
    const char16_t x = foldAscii(*a);
    const char16_t y = foldAscii(*b);
    if (x != y) {
      return x < y ? -1 : 1;
    }
    // Both units are equal here, so a zero means both texts ended together.
    if (x == 0) {
      return 0;
    }
  }
}

}  // namespace brantis
