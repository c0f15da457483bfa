#include "support/printable_text.h"

namespace brantis {

bool isHiddenControl(char16_t unit) {
  return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
         unit == 0x061C || unit == 0x200E || unit == 0x200F || (unit >= 0x202A && unit <= 0x202E) ||
         (unit >= 0x2066 && unit <= 0x2069);
}

void replaceHiddenControls(char16_t* text) {
  if (text == nullptr) {
    return;
  }
  for (char16_t* unit = text; *unit != 0; ++unit) {
    if (isHiddenControl(*unit)) {
      *unit = u'?';
    }
  }
}

}  // namespace brantis
