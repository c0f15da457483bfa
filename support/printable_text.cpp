#include "support/printable_text.h"

namespace brantis {

bool isUnprintable(char16_t unit) {
  const bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
  // The Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and
  // overrides with their end, and the isolates with theirs.
  const bool bidirectional = unit == 0x061C || unit == 0x200E || unit == 0x200F ||
                             (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
  return control || bidirectional;
}

void makePrintable(char16_t* text) {
  for (char16_t* unit = text; *unit != 0; ++unit) {
    if (isUnprintable(*unit)) {
      *unit = u'?';
    }
  }
}

}  // namespace brantis
