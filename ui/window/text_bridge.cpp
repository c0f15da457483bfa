/*
 * Converts between terminated UTF-16 strings and QString, copying by length and tolerating a null
 * input.
 */
#include "ui/window/text_bridge.h"

#include <cstring>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "ui/texts.h"

namespace brantis {

QString fromWide(const char16_t* text) {
  if (text == nullptr) {
    return QString();
  }
  return QString::fromUtf16(text, static_cast<qsizetype>(wideLength(text)));
}

QString textOf(uint32_t id) { return fromWide(lookupText(id)); }

char16_t* newWideCopy(const QString& text, uint32_t limit) {
  // The limit does not count the terminator: a 300-character text with limit 255 copies 255 and
  // puts the terminator at index 255.
  const size_t length = static_cast<size_t>(text.size()) < limit ? static_cast<size_t>(text.size()) : limit;
  auto* copy = static_cast<char16_t*>(allocate(wideBytesFor(length)));
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, text.utf16(), length * sizeof(char16_t));
  copy[length] = 0;
  return copy;
}

}  // namespace brantis
