#include "support/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

TEST(PrintableText, ControlAndBidirectionalCharactersBecomeQuestionMarks) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string shown;
  };
  const Case cases[] = {
      {"plain text stays", u"client-a \u00e9\u4e2d", u"client-a \u00e9\u4e2d"},
      {"C0, DEL and C1 controls", u"a\u0001b\u001bc\u007fd\u0085e\u009f", u"a?b?c?d?e?"},
      {"line and paragraph separators", u"a\u2028b\u2029c", u"a?b?c"},
      {"marks", u"\u061c\u200e\u200fx", u"???x"},
      {"embeddings, overrides and their end", u"\u202a\u202b\u202c\u202d\u202ex", u"?????x"},
      {"isolates and their end", u"\u2066\u2067\u2068\u2069x", u"????x"},
      {"neighbours of the ranges stay", u"\u2029\u202f\u2065\u206a\u200d", u"?\u202f\u2065\u206a\u200d"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    std::u16string text = entry.text;
    makePrintable(text.data());
    EXPECT_EQ(text, entry.shown);
  }
}

}  // namespace
}  // namespace brantis
