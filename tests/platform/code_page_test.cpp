/*
 * Checks the conversion between Windows-1252 bytes and UTF-16 units in both directions. Two small
 * helpers convert single characters for the mapping and round-trip tests; the later tests call the
 * converters directly to pin down the rules for lengths, capacities and errors. A length of -1
 * means a terminated source whose terminator is converted and counted, and a capacity of 0 asks
 * for the size needed. A failed call returns 0 and gives its cause through the error argument.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

// The explicit length of 1 makes byte 0 an ordinary character here; with -1 it would be taken for
// the terminator.
char16_t unitOf(unsigned char byte) {
  const char source[1] = {static_cast<char>(byte)};
  char16_t unit = 0;
  EXPECT_EQ(multiByteToWide(AnsiCodePage, source, 1, &unit, 1, nullptr), 1);
  return unit;
}

// Sixteen bytes are plenty for the short texts used here. A failed conversion returns 0 and so
// shows up as an empty string, which no caller expects.
std::string bytesOf(const std::u16string& text) {
  char bytes[16] = {};
  const int32_t count =
      wideToMultiByte(1252, text.data(), static_cast<int32_t>(text.size()), bytes, 16, nullptr);
  return std::string(bytes, static_cast<size_t>(count));
}

TEST(CodePage, BytesMapToTheirWindows1252Characters) {
  struct Case {
    unsigned char byte;
    char16_t unit;
  };
  const Case cases[] = {
      {0x41, u'A'},
      {0x7F, 0x007F},
      {0x80, 0x20AC},
      {0x82, 0x201A},
      {0x8A, 0x0160},
      {0x8C, 0x0152},
      {0x8E, 0x017D},
      {0x91, 0x2018},
      {0x99, 0x2122},
      {0x9C, 0x0153},
      {0x9F, 0x0178},
      {0xA0, 0x00A0},
      {0xE9, 0x00E9},
      {0xFF, 0x00FF},
      // The five bytes without a character keep their own value.
      {0x81, 0x0081},
      {0x8D, 0x008D},
      {0x8F, 0x008F},
      {0x90, 0x0090},
      {0x9D, 0x009D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unitOf(c.byte), c.unit) << "byte " << int{c.byte};
  }
}

// Includes the five bytes without a character: 0x81 becomes U+0081 and must come back as 0x81, not
// as a question mark.
TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::u16string unit(1, unitOf(static_cast<unsigned char>(byte)));
    EXPECT_EQ(bytesOf(unit), std::string(1, static_cast<char>(byte))) << "byte " << byte;
  }
}

// Replacement goes by character, not by unit. U+1F600 is a surrogate pair, two units, and gives
// one question mark; the two halves in the wrong order form no pair and give two. A lone half must
// not swallow the unit after it, so the x survives.
TEST(CodePage, CharactersWithoutAByteBecomeQuestionMarks) {
  EXPECT_EQ(bytesOf(u"\u0142"), "?");
  EXPECT_EQ(bytesOf(u"\u0080"), "?");  // a C1 control that 1252 gives to the euro sign
  EXPECT_EQ(bytesOf(u"\u0100a"), "?a");
  EXPECT_EQ(bytesOf(u"\U0001F600"), "?");  // one character, so one byte
  EXPECT_EQ(bytesOf(u"\xD800x"), "?x");
  EXPECT_EQ(bytesOf(u"\xDE00\xD83D"), "??");
}

TEST(CodePage, TerminatedSourcesConvertAndCountTheTerminator) {
  char16_t wide[8];
  EXPECT_EQ(multiByteToWide(AnsiCodePage, "a\x80", -1, wide, 8, nullptr), 3);
  // The strings are built with a length of 3 so that the comparison covers the terminator too.
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"a\u20AC\0", 3));

  char bytes[8];
  EXPECT_EQ(wideToMultiByte(AnsiCodePage, u"\u20ACz", -1, bytes, 8, nullptr), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\x80z\0", 3));
}

TEST(CodePage, ExplicitLengthsConvertEmbeddedZerosAndNoTerminator) {
  char16_t wide[8];
  EXPECT_EQ(multiByteToWide(AnsiCodePage, "a\0b", 3, wide, 8, nullptr), 3);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"a\0b", 3));
}

// The second count is in bytes written, not units read: a, b, one question mark for the pair and
// the terminator make 4, though the source has 5 units. The error starts as InvalidParameter to
// show that success resets it.
TEST(CodePage, CapacityZeroReportsTheCountNeeded) {
  CodePageError error = CodePageError::InvalidParameter;
  EXPECT_EQ(multiByteToWide(AnsiCodePage, "abc", -1, nullptr, 0, &error), 4);
  EXPECT_EQ(error, CodePageError::None);
  EXPECT_EQ(wideToMultiByte(AnsiCodePage, u"ab\U0001F600", -1, nullptr, 0, &error), 4);
  EXPECT_EQ(error, CodePageError::None);
}

// The first call needs 4 units with the terminator and has 3. The second has an explicit length,
// so it needs 3 bytes and has 2.
TEST(CodePage, ATooSmallDestinationFailsDistinctly) {
  char16_t wide[3] = {};
  CodePageError error = CodePageError::None;
  EXPECT_EQ(multiByteToWide(AnsiCodePage, "abc", -1, wide, 3, &error), 0);
  EXPECT_EQ(error, CodePageError::InsufficientBuffer);

  char bytes[3] = {};
  error = CodePageError::None;
  EXPECT_EQ(wideToMultiByte(AnsiCodePage, u"abc", 3, bytes, 2, &error), 0);
  EXPECT_EQ(error, CodePageError::InsufficientBuffer);
  EXPECT_EQ(bytes[2], 0) << "nothing is written past the capacity";
}

// Each row spoils one argument and leaves the rest valid. A length of 0 is refused, and -1 is the
// only negative length accepted.
TEST(CodePage, InvalidCallsFailAsInvalidParameter) {
  char16_t wide[4];
  char bytes[4];
  struct Case {
    int32_t codePage;
    bool nullSource;
    int32_t length;
    int32_t capacity;
  };
  const Case cases[] = {
      {437, false, -1, 4},           {65001, false, -1, 4},       {-1, false, -1, 4},
      {AnsiCodePage, true, -1, 4},   {AnsiCodePage, false, 0, 4}, {AnsiCodePage, false, -2, 4},
      {AnsiCodePage, false, -1, -1},
  };
  for (const Case& c : cases) {
    CodePageError error = CodePageError::None;
    EXPECT_EQ(multiByteToWide(c.codePage, c.nullSource ? nullptr : "ab", c.length, wide, c.capacity, &error),
              0);
    EXPECT_EQ(error, CodePageError::InvalidParameter) << "code page " << c.codePage;
    error = CodePageError::None;
    EXPECT_EQ(
        wideToMultiByte(c.codePage, c.nullSource ? nullptr : u"ab", c.length, bytes, c.capacity, &error), 0);
    EXPECT_EQ(error, CodePageError::InvalidParameter) << "code page " << c.codePage;
  }
  CodePageError error = CodePageError::None;
  // A null destination is accepted only together with capacity 0, as a question about the size.
  EXPECT_EQ(multiByteToWide(1252, "ab", -1, nullptr, 4, &error), 0);
  EXPECT_EQ(error, CodePageError::InvalidParameter);
}

}  // namespace
}  // namespace brantis
