/*
 * Compares the text and the returned length of the wide formatter with exact expected values.
 * Conversions go through the variadic helper format, which hands its arguments to formatWideV and
 * turns a negative result into a marker text, so a failure shows up as an ordinary mismatch.
 * Capacity and malformed patterns are tested on formatWide itself, with buffers filled with '#' so
 * that an unwritten unit can be told from a terminator or text.
 */
#include "platform/wide_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace brantis {
namespace {

// Formats into a roomy buffer and checks that the returned length matches the text.
std::u16string format(const char16_t* pattern, ...) {
  // The longest text that passes through here is the 303 characters of 1e300; one longer than 511
  // would be cut and fail the length check below.
  char16_t buffer[512];
  va_list args;
  va_start(args, pattern);
  const int length = formatWideV(buffer, 512, pattern, args);
  va_end(args);
  if (length < 0) {
    return u"<failed>";
  }
  EXPECT_EQ(std::u16string(buffer).size(), static_cast<size_t>(length));
  return std::u16string(buffer);
}

TEST(WideFormat, WideAndEightBitTextFollowTheWindowsLetters) {
  EXPECT_EQ(format(u"[%s|%ws|%ls]", u"w\u00e9", u"x", u"y"), u"[w\u00e9|x|y]");
  // 8-bit text is widened byte for unit, never decoded: UTF-8 "é" stays two units.
  EXPECT_EQ(format(u"%hs", "a\xc3\xa9"), u"a\u00c3\u00a9");
  EXPECT_EQ(format(u"%s %hs %ws", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr),
                   static_cast<const char16_t*>(nullptr)),
            u"(null) (null) (null)");
  EXPECT_EQ(format(u"[%6s][%-6s][%.2s][%.3hs]", u"abc", u"abc", u"abc", "abcdef"),
            u"[   abc][abc   ][ab][abc]");
}

TEST(WideFormat, PrecisionStopsReadingTextThatHasNoTerminator) {
  // Neither array ends in a null, so looking for the end before applying the precision would read
  // past it.
  const char16_t wide[3] = {u'a', u'b', u'c'};
  const char narrow[2] = {'x', 'y'};
  EXPECT_EQ(format(u"%.3s%.2hs", wide, narrow), u"abcxy");
}

TEST(WideFormat, CharactersAreWideUnlessMarkedEightBit) {
  EXPECT_EQ(format(u"%c%c", u'A', u'\u20ac'), u"A\u20ac");
  // A char above 0x7F is promoted as a negative int; it must still become U+00E9.
  EXPECT_EQ(format(u"%hc", static_cast<char>(0xe9)), u"\u00e9");
  EXPECT_EQ(format(u"[%3c][%-3c]", u'x', u'y'), u"[  x][y  ]");
}

TEST(WideFormat, IntegersWithFlagsWidthAndPrecision) {
  EXPECT_EQ(format(u"%d %i %u", -42, 17, -1), u"-42 17 4294967295");
  EXPECT_EQ(format(u"%x %X %o %#x %#X %#o %#x", 255, 255, 8, 255, 255, 8, 0), u"ff FF 10 0xff 0XFF 010 0");
  EXPECT_EQ(format(u"[%05d][%+d][% d][%-5d][%5d]", -42, 7, 7, 3, -3), u"[-0042][+7][ 7][3    ][   -3]");
  // Precision 0 prints no digit for the value 0, and a given precision switches off the 0 flag, so
  // %08.3d of 7 pads with five spaces and not with zeros.
  EXPECT_EQ(format(u"[%.3d][%.0d][%8.3d][%08.3d]", 7, 0, -7, 7), u"[007][][    -007][     007]");
  EXPECT_EQ(format(u"%02u:%02u:%04u", 5u, 12u, 7u), u"05:12:0007");
  EXPECT_EQ(format(u"%#o %#.3o", 0, 8), u"0 010");
}

TEST(WideFormat, LengthModifiersReadTheRightArgumentSize) {
  // The smallest long long has no positive counterpart in its type, so its digits cannot come from
  // a plain negation.
  EXPECT_EQ(format(u"%lld %llu", std::numeric_limits<long long>::min(), ~0ull),
            u"-9223372036854775808 18446744073709551615");
  EXPECT_EQ(format(u"%I64d %I64u %I64x", int64_t{-5}, uint64_t{1} << 40, uint64_t{0xabcdef0123}),
            u"-5 1099511627776 abcdef0123");
  EXPECT_EQ(format(u"%zu %zd", size_t{123456789012}, ptrdiff_t{-9}), u"123456789012 -9");
  EXPECT_EQ(format(u"%ld %lu", -3l, 4ul), u"-3 4");
  // h cuts the promoted int to 16 bits.
  EXPECT_EQ(format(u"%hd %hu %hx", 70000, 70000, 0x12345), u"4464 4464 2345");
  // A following argument is still read from the right place after a 64-bit one.
  EXPECT_EQ(format(u"%llu %d", 1ull << 33, 9), u"8589934592 9");
}

TEST(WideFormat, FloatingPoint) {
  EXPECT_EQ(format(u"%.9f", 0.1234567891234), u"0.123456789");
  EXPECT_EQ(format(u"%f|%.2f|%.0f|%#.0f", 1.5, 2.345678, 2.4, 3.0), u"1.500000|2.35|2|3.");
  // %g keeps fixed notation down to an exponent of -4, so 0.0001 stays as it is while 1e-10
  // changes form.
  EXPECT_EQ(format(u"%e|%.2E|%g|%G", 12345.678, 0.000123, 0.0001, 1e-10),
            u"1.234568e+04|1.23E-04|0.0001|1E-10");
  EXPECT_EQ(format(u"[%+.1f][% .1f][%08.3f][%-8.1f][%8.2lf]", 1.26, 1.26, -3.14159, 2.0, 1.0),
            u"[+1.3][ 1.3][-003.142][2.0     ][    1.00]");
  EXPECT_EQ(format(u"%.2f", -0.0), u"-0.00");
  EXPECT_EQ(format(u"[%5f][%05f][%F]", HUGE_VAL, -HUGE_VAL, HUGE_VAL), u"[  inf][ -inf][INF]");
  EXPECT_EQ(format(u"%f", std::nan("")), u"nan");
}

TEST(WideFormat, LongFloatingPointTextIsComplete) {
  char expected[400];
  const int length = std::snprintf(expected, sizeof expected, "%.1f", 1e300);
  ASSERT_GT(length, 300);
  EXPECT_EQ(format(u"%.1f", 1e300), std::u16string(expected, expected + length));
}

TEST(WideFormat, PointersShowEveryDigitInCapitals) {
  EXPECT_EQ(format(u"%p", static_cast<void*>(nullptr)), u"0000000000000000");
  EXPECT_EQ(format(u"%p", reinterpret_cast<void*>(uintptr_t{0xabc})), u"0000000000000ABC");
}

TEST(WideFormat, StarTakesWidthAndPrecisionFromTheArguments) {
  // A negative width from an argument means left-justified, so -4 gives 2 and three spaces; a
  // negative precision counts as none given, so the last 5 prints plainly.
  EXPECT_EQ(format(u"[%*d][%*d][%.*s][%.*f][%.*d]", 4, 1, -4, 2, 2, u"abc", 1, 2.26, -1, 5),
            u"[   1][2   ][ab][2.3][5]");
  EXPECT_EQ(format(u"100%% %d%%", 5), u"100% 5%");
}

TEST(WideFormat, CutsToCapacityButReportsTheWholeLength) {
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The whole text abc-12345 has 9 units; capacity 5 keeps four of them and the terminator, and
  // index 5 stays '#'.
  EXPECT_EQ(formatWide(buffer, 5, u"%s-%d", u"abc", 12345), 9);
  EXPECT_EQ(std::u16string(buffer), u"abc-");
  EXPECT_EQ(buffer[5], u'#');

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Capacity 0 leaves no room even for the terminator, so the buffer must stay untouched, which is
  // also why null may be passed with it below.
  EXPECT_EQ(formatWide(buffer, 0, u"abc"), 3);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(formatWide(nullptr, 0, u"%d", 1234), 4);

  EXPECT_EQ(formatWide(buffer, 1, u"%20s", u"x"), 20);
  EXPECT_EQ(buffer[0], 0);
}

TEST(WideFormat, MalformedOrUnsupportedConversionsFailButStayTerminated) {
  const char16_t* const patterns[] = {u"abc%", u"%5",  u"%q",  u"%n",  u"%I32d",         u"%Lf",
                                      u"%zs",  u"%hf", u"%lp", u"%wd", u"%99999999999d", u"%.99999999999f"};
  for (size_t i = 0; i < std::size(patterns); ++i) {
    SCOPED_TRACE(i);
    const char16_t* pattern = patterns[i];
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Gives a conversion that is wrongly carried out, such as %n, a valid address to write to.
    int dummy = 0;
    EXPECT_EQ(formatWide(buffer, 16, pattern, &dummy), -1);
    EXPECT_LT(std::u16string(buffer, 16).find(u'\0'), 16u);
  }
  char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(formatWide(buffer, 4, nullptr), -1);
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
}  // namespace brantis
