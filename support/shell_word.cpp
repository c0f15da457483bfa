#include "support/shell_word.h"

#include "support/format_bounded.h"

namespace brantis {

namespace {

bool safeInCommand(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         unit == u'/' || unit == u'.' || unit == u'_' || unit == u'-' || unit == u'+' || unit == u',' ||
         unit == u':' || unit == u'@' || unit >= 0x80;
}

}  // namespace

void quoteForCommand(const char16_t* name, char16_t* into, uint32_t capacity) {
  bool plain = name[0] != 0;
  for (const char16_t* at = name; *at != 0 && plain; ++at) {
    plain = safeInCommand(*at);
  }
  if (plain) {
    formatBounded(into, capacity, u"%s", name);
    return;
  }
  uint32_t used = 0;
  const auto put = [&](char16_t unit) {
    if (used + 1 < capacity) {
      into[used++] = unit;
    }
  };
  put(u'\'');
  for (const char16_t* at = name; *at != 0; ++at) {
    if (*at == u'\'') {
      put(u'\'');
      put(u'\\');
      put(u'\'');
    }
    put(*at);
  }
  put(u'\'');
  into[used] = 0;
}

}  // namespace brantis
