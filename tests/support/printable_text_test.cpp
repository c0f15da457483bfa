// Which characters of a peer's text are shown as "?": every control that breaks a line, drives
// a terminal or reorders the text around it, and none of their neighbours.
#include "support/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

TEST(PrintableText, EveryHiddenControlAndOnlyThoseIsReplaced) {
  struct Span {
    char16_t first;
    char16_t last;
    bool hidden;
  };
  const Span spans[] = {
      {0x0001, 0x001F, true},  {0x0020, 0x007E, false}, {0x007F, 0x009F, true},  {0x00A0, 0x00FF, false},
      {0x061B, 0x061B, false}, {0x061C, 0x061C, true},  {0x061D, 0x061D, false}, {0x200B, 0x200D, false},
      {0x200E, 0x200F, true},  {0x2010, 0x2027, false}, {0x2028, 0x2029, true},  {0x202A, 0x202E, true},
      {0x202F, 0x2065, false}, {0x2066, 0x2069, true},  {0x206A, 0x206F, false}, {0xFEFF, 0xFEFF, false},
  };
  for (const Span& span : spans) {
    for (uint32_t unit = span.first; unit <= span.last; ++unit) {
      SCOPED_TRACE(testing::Message() << "U+" << std::hex << unit);
      const std::u16string expected{u'a', span.hidden ? u'?' : char16_t(unit), u'b'};
      std::u16string text{u'a', char16_t(unit), u'b'};
      EXPECT_EQ(isHiddenControl(char16_t(unit)), span.hidden);
      replaceHiddenControls(text.data());
      EXPECT_EQ(text, expected);
    }
  }
  replaceHiddenControls(nullptr);
}

}  // namespace
}  // namespace brantis
