/*
 * Checks bounded UTF-16 formatting into a caller's buffer, both directly and through a forwarded
 * va_list. The result is the length without the terminator, or -1 when the text was cut or the
 * format failed. Buffers filled with '#' beforehand show what was written.
 */
#include "support/format_bounded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace brantis {
namespace {

TEST(FormatBounded, ReturnsTheLengthWhenTheTextFits) {
  char16_t buffer[32];
  // %hs takes a narrow string inside the UTF-16 format, whereas %s in the later tests takes a
  // UTF-16 one.
  EXPECT_EQ(formatBounded(buffer, 32, u"%hs has %u clients", "session", 3u), 21);
  EXPECT_EQ(std::u16string(buffer), u"session has 3 clients");
  EXPECT_EQ(formatBounded(buffer, 32, u""), 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST(FormatBounded, CapacityZeroWritesNothing) {
  char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(formatBounded(buffer, 0, u"abc"), -1);
  EXPECT_EQ(buffer[0], u'#');
}

// The boundary: capacity-1 characters fit, capacity characters do not.
TEST(FormatBounded, TextThatDoesNotFitIsCutAndTerminated) {
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(formatBounded(buffer, 5, u"%s", u"abcd"), 4);
  EXPECT_EQ(std::u16string(buffer), u"abcd");

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(formatBounded(buffer, 5, u"%s", u"abcde"), -1);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // Index 5 is the first element past the given capacity, so it must keep its fill.
  EXPECT_EQ(buffer[5], u'#');

  EXPECT_EQ(formatBounded(buffer, 5, u"%d-%d", 1234, 5678), -1);
  EXPECT_EQ(std::u16string(buffer), u"1234");
}

TEST(FormatBounded, FailedFormattingReportsMinusOneWithATerminatedBuffer) {
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(formatBounded(buffer, 8, u"ab%q"), -1);
  // The explicit length keeps the read inside the array even if no terminator was written. Only
  // its presence is checked, not how much text precedes it.
  EXPECT_LT(std::u16string(buffer, 8).find(u'\0'), 8u);
}

// formatBoundedV is what the log's variadic entry points call.
int forward(char16_t* buffer, uint32_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The callee may use up args, so nothing reads it again before va_end.
  const int result = formatBoundedV(buffer, capacity, format, args);
  va_end(args);
  return result;
}

TEST(FormatBounded, TheVaListFormTakesForwardedArguments) {
  char16_t buffer[32];
  EXPECT_EQ(forward(buffer, 32, u"%s:%u %.9f", u"10.0.0.1", 31527u, 0.5), 26);
  EXPECT_EQ(std::u16string(buffer), u"10.0.0.1:31527 0.500000000");
}

}  // namespace
}  // namespace brantis
