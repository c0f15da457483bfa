/*
 * Checks conversion between byte texts and UTF-16, above all the automatic choice between the ANSI
 * code page and UTF-8. The tables send one text through choosing the code page, converting into a
 * new block, measuring, and converting into a caller's buffer, and these must agree. Later tests
 * fix the code page, pass explicit lengths, null or empty sources, and cut the output with small
 * capacities. Capacities include the terminator while measured lengths leave it out, so a caller
 * needs the length plus one.
 */
#include "support/text_conversion.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/code_page.h"
#include "platform/memory.h"

namespace brantis {
namespace {

// The new block belongs to the caller, so its text is copied before it is released. A null result
// is reported with EXPECT_NE and then handled, since the fatal ASSERT_NE can be used only in
// functions that return void.
std::u16string wideFromNew(const char* source) {
  char16_t* text = newWide(conversionCodePage, source);
  EXPECT_NE(text, nullptr);
  std::u16string result = text != nullptr ? std::u16string(text) : std::u16string();
  release(text);
  return result;
}

std::string bytesFromNew(const char16_t* source) {
  char* text = newMultiByte(conversionCodePage, source);
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? std::string(text) : std::string();
  release(text);
  return result;
}

// The tables below pass this constant to have the code page chosen from the content. With another
// value they would no longer test that choice.
TEST(TextConversion, EveryCallerUsesTheAutomaticChoice) { EXPECT_EQ(conversionCodePage, -1); }

// codePage is the page the automatic choice must settle on for the text, and bytes is the text in
// that page.
struct ToBytesCase {
  std::u16string text;
  std::string bytes;
  int32_t codePage;
};

TEST(TextConversion, AutomaticChoiceWritesUtf8OnlyAboveLatin1) {
  // The choice is made for the whole text: one unit above U+00FF moves all of it to UTF-8. So
  // U+00E9 alone is the byte E9, but next to a euro sign it becomes C3 A9. The lone surrogate is
  // also above that bound and comes out as EF BF BD, the UTF-8 form of U+FFFD.
  const ToBytesCase cases[] = {
      {u"abc", "abc", AnsiCodePage},
      {u"\u00E9", "\xE9", AnsiCodePage},
      {u"\u20AC", "\xE2\x82\xAC", Utf8CodePage},
      {u"\u0142", "\xC5\x82", Utf8CodePage},
      {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC", Utf8CodePage},
      {u"\xD800", "\xEF\xBF\xBD", Utf8CodePage},
      {u"\u0080", "?", AnsiCodePage},  // Latin-1 range, but Windows-1252 has no byte for it
  };
  for (const ToBytesCase& c : cases) {
    EXPECT_EQ(resolveCodePageForUnits(conversionCodePage, c.text.c_str(), -1), c.codePage);
    EXPECT_EQ(bytesFromNew(c.text.c_str()), c.bytes);
    // A length of -1 means that the source ends at its terminator, which is not counted in the
    // result: "abc" gives 3.
    EXPECT_EQ(multiByteLength(conversionCodePage, c.text.c_str(), -1), static_cast<int32_t>(c.bytes.size()));
    char bytes[16];
    toMultiByte(conversionCodePage, bytes, 16, c.text.c_str(), -1);
    EXPECT_EQ(std::string(bytes), c.bytes);
  }
}

struct ToWideCase {
  std::string bytes;
  std::u16string text;
  int32_t codePage;
};

TEST(TextConversion, AutomaticChoiceReadsUtf8OnlyWhenASequenceIsThere) {
  // One complete sequence is enough to choose UTF-8 for the whole text. That changes what a stray
  // byte means: 80 alone is read as Windows-1252 and gives the euro sign, but after C3 A9 it gives
  // U+0080. F4 90 80 80 would be 0x110000, above the highest code point, so the four bytes become
  // one U+FFFD.
  const ToWideCase cases[] = {
      {"abc", u"abc", AnsiCodePage},
      {"\xC3\xA9", u"\u00E9", Utf8CodePage},
      {"\xE9", u"\u00E9", AnsiCodePage},
      {"\x80", u"\u20AC", AnsiCodePage},
      {"\xC3\xA9\xE9", u"\u00E9\u00E9", Utf8CodePage},
      {"\xC3\xA9\x80", u"\u00E9\u0080", Utf8CodePage},  // a stray byte keeps its Latin-1 value
      {"\xF0\x9F\x98\x80", u"\U0001F600", Utf8CodePage},
      {"\xC0\x80", u"\uFFFD", Utf8CodePage},
      {"\xF4\x90\x80\x80", u"\uFFFD", Utf8CodePage},
      {"\xED\xA0\x80", u"\xD800", Utf8CodePage},
  };
  for (const ToWideCase& c : cases) {
    EXPECT_EQ(resolveCodePageForBytes(conversionCodePage, c.bytes.c_str(), -1), c.codePage);
    EXPECT_EQ(wideFromNew(c.bytes.c_str()), c.text);
    EXPECT_EQ(wideLength(conversionCodePage, c.bytes.c_str(), -1), static_cast<int32_t>(c.text.size()));
    char16_t text[16];
    toWide(conversionCodePage, text, 16, c.bytes.c_str(), -1);
    EXPECT_EQ(std::u16string(text), c.text);
  }
}

TEST(TextConversion, ExplicitCodePagesSkipTheChoice) {
  char16_t text[4];
  // The automatic choice would give other results here: a lone 80 would be taken as ANSI and give
  // the euro sign, and C3 A9 on the next line would be taken as UTF-8 and give one character
  // instead of two.
  EXPECT_EQ(std::u16string(toWide(Utf8CodePage, text, 4, "\x80", -1)), u"\u0080");
  EXPECT_EQ(std::u16string(toWide(AnsiCodePage, text, 4, "\xC3\xA9", -1)), u"\u00C3\u00A9");
  char bytes[4];
  EXPECT_EQ(std::string(toMultiByte(Utf8CodePage, bytes, 4, u"\u00E9", -1)), "\xC3\xA9");
  // Left to the automatic choice, the euro sign would become three UTF-8 bytes. Naming code page
  // 1252 gives its single byte.
  EXPECT_EQ(std::string(toMultiByte(1252, bytes, 4, u"\u20AC", -1)), "\x80");
}

TEST(TextConversion, UnconvertibleCodePageCopiesUnitForByte) {
  char16_t text[4];
  // Each byte must be widened as an unsigned value. Where char is signed, a plain conversion would
  // turn 80 into FF80 instead of 0080.
  toWide(437, text, 4, "\x80\xE9", -1);
  EXPECT_EQ(std::u16string(text), u"\u0080\u00E9") << "bytes are not sign-extended";
  EXPECT_EQ(wideLength(437, "\x80\xE9", -1), 2);
  EXPECT_EQ(wideLength(437, "\x80\xE9", 1), 1);

  char bytes[4];
  // In this direction just the low half of each unit is kept, so U+20AC becomes the byte AC and
  // cannot be restored.
  toMultiByte(437, bytes, 4, u"\u20ACab", -1);
  EXPECT_EQ(std::string(bytes), std::string({'\xAC', 'a', 'b'}));
  EXPECT_EQ(multiByteLength(437, u"\u20ACab", -1), 3);

  toMultiByte(437, bytes, 3, u"\u20ACab", -1);
  EXPECT_EQ(std::string(bytes), std::string({'\xAC', 'a'})) << "cut to the capacity";

  char16_t untouched[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
  // The literal goes on after its embedded zero, and the length of -1 must end the copy there.
  // Comparing four units takes in the mark behind the terminator, which has to be untouched.
  toWide(437, untouched, 6, "ab\0cd", -1);
  EXPECT_EQ(std::u16string(untouched, 4), std::u16string(u"ab\0#", 4)) << "the copy ends at the terminator";
}

TEST(TextConversion, ExplicitLengthsAreTerminated) {
  char16_t text[8];
  EXPECT_EQ(std::u16string(toWide(conversionCodePage, text, 8, "abcdef", 3)), u"abc");
  // The length counts source units, not characters: three bytes hold the two-byte C3 A9 and then
  // "x". Going the other way, two units give 3 + 1 = 4 bytes for the euro sign and "x".
  EXPECT_EQ(std::u16string(toWide(conversionCodePage, text, 8, "\xC3\xA9xyz", 3)), u"\u00E9x");
  char bytes[8];
  EXPECT_EQ(std::string(toMultiByte(conversionCodePage, bytes, 8, u"\u20ACxyz", 2)), "\xE2\x82\xACx");
  EXPECT_EQ(std::string(toMultiByte(conversionCodePage, bytes, 8, u"\u00E9xyz", 2)), "\xE9x");
  EXPECT_EQ(multiByteLength(conversionCodePage, u"\u20ACxyz", 2), 4);
  EXPECT_EQ(wideLength(conversionCodePage, "\xC3\xA9xyz", 3), 2);
}

TEST(TextConversion, EmptySourcesGiveEmptyText) {
  // The buffers start out filled, so a zero in the first place proves that a terminator was
  // written. An explicit length of 0 has to win over a source that does have text.
  char16_t text[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(toWide(conversionCodePage, text, 4, "abc", 0)[0], 0);
  char bytes[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(toMultiByte(conversionCodePage, bytes, 4, u"abc", 0)[0], 0);
  EXPECT_EQ(wideLength(conversionCodePage, "", -1), 0);
  EXPECT_EQ(multiByteLength(conversionCodePage, u"abc", 0), 0);
}

TEST(TextConversion, NullSourcesGiveEmptyText) {
  // Even for a null source the allocating functions must return a block that holds an empty text;
  // the helper fails on a null result.
  EXPECT_EQ(wideFromNew(nullptr), u"");
  EXPECT_EQ(bytesFromNew(nullptr), "");
  char16_t text[2] = {u'x', u'x'};
  EXPECT_EQ(toWide(conversionCodePage, text, 2, nullptr, -1)[0], 0);
  char bytes[2] = {'x', 'x'};
  EXPECT_EQ(toMultiByte(conversionCodePage, bytes, 2, nullptr, -1)[0], 0);
  EXPECT_EQ(wideLength(conversionCodePage, nullptr, -1), 0);
  EXPECT_EQ(multiByteLength(conversionCodePage, nullptr, -1), 0);
}

TEST(TextConversion, CapacityZeroLeavesTheBufferAlone) {
  char16_t text[1] = {u'x'};
  // With no room even for a terminator nothing may be written, and the buffer is still returned.
  // Such a buffer must not be read as text afterwards unless it was terminated before.
  EXPECT_EQ(toWide(conversionCodePage, text, 0, "abc", -1), text);
  EXPECT_EQ(text[0], u'x');
  char bytes[1] = {'x'};
  EXPECT_EQ(toMultiByte(conversionCodePage, bytes, 0, u"abc", -1), bytes);
  EXPECT_EQ(bytes[0], 'x');
}

// Cut texts: what a buffer of each capacity holds afterwards.
struct CutToWideCase {
  std::string bytes;
  int32_t capacity;
  std::u16string expected;
};

TEST(TextConversion, ToWideCutsAndTerminatesSmallBuffers) {
  // The pair in capacity 2 fills both units, and the terminator then overwrites the low surrogate,
  // leaving D83D. With "a" in front, one unit is left for the pair: U+FFFD goes there and is
  // itself overwritten, so "a" remains.
  const CutToWideCase cases[] = {
      {"abc", 1, u""},
      {"\xC3\xA9", 1, u""},
      {"hello", 3, u"he"},                                 // ANSI: through a new block
      {"\x80\x80\x80", 3, u"\u20AC\u20AC"},                // which keeps the code page's characters
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, u"\u00E9\u00E9"},    // UTF-8: the codec stops at the end
      {"\xF0\x9F\x98\x80", 2, std::u16string(1, 0xD83D)},  // the cut splits the pair
      {"a\xF0\x9F\x98\x80", 2, u"a"},                      // no room for a pair: U+FFFD, then cut
      {"\xF0\x9F\x98\x80", 3, u"\U0001F600"},
      {"hello", 6, u"hello"},
  };
  for (const CutToWideCase& c : cases) {
    char16_t text[8];
    // Filled with marks so that the unit just behind the capacity shows any write too far. The
    // array must stay longer than the largest capacity in the table, or that check would read
    // outside it.
    for (char16_t& unit : text) {
      unit = u'#';
    }
    toWide(conversionCodePage, text, c.capacity, c.bytes.c_str(), -1);
    EXPECT_EQ(std::u16string(text), c.expected) << testing::PrintToString(c.bytes) << " in " << c.capacity;
    EXPECT_EQ(text[c.capacity], u'#') << "written past the capacity";
  }
}

struct CutToBytesCase {
  std::u16string text;
  int32_t capacity;
  std::string expected;
};

TEST(TextConversion, ToMultiByteCutsAndTerminatesSmallBuffers) {
  // "a" and the euro sign take 1 + 3 = 4 bytes. Capacity 4 takes them all and then loses the last
  // byte to the terminator; capacity 3 has two bytes left for a three-byte sequence, which is not
  // begun.
  const CutToBytesCase cases[] = {
      {u"\u00E9", 2, "\xE9"},
      {u"\u00E9", 1, ""},
      {u"abcdef", 4, "abc"},             // ANSI: through a new block
      {u"\u0080\u0080\u0080", 3, "??"},  // which keeps the code page's replacements
      {u"a\u20AC", 4, "a\xE2\x82"},      // UTF-8: the terminator splits the last sequence
      {u"a\u20AC", 3, "a"},              // the euro sign does not fit at all
      {u"\u20AC", 2, ""},                // nothing fits: empty, not a stray byte
      {u"\U0001F600x", 4, "\xF0\x9F\x98"},
      {u"a\u20AC", 5, "a\xE2\x82\xAC"},
  };
  for (const CutToBytesCase& c : cases) {
    char bytes[8];
    for (char& byte : bytes) {
      byte = '#';
    }
    toMultiByte(conversionCodePage, bytes, c.capacity, c.text.c_str(), -1);
    EXPECT_EQ(std::string(bytes), c.expected) << "capacity " << c.capacity;
    EXPECT_EQ(bytes[c.capacity], '#') << "written past the capacity";
  }
}

TEST(TextConversion, LengthsGiveExactlyTheRoomTheConvertersNeed) {
  // The lengths must also hold for malformed input. F0 9F 98 80 C0 80 followed by "z" gives a
  // pair, one U+FFFD and "z", so 4 units and a capacity of 5.
  const char* const byteTexts[] = {
      "", "abc", "\xE9\x80\x81", "\xC3\xA9\xE9", "\xF0\x9F\x98\x80\xC0\x80z", "\xF8\x88\x80\x80\x80\xFE"};
  for (const char* source : byteTexts) {
    const int32_t length = wideLength(conversionCodePage, source, -1);
    char16_t full[16];
    toWide(conversionCodePage, full, length + 1, source, -1);
    EXPECT_EQ(static_cast<int32_t>(std::u16string(full).size()), length) << testing::PrintToString(source);
    char16_t shorter[16];
    // A length of 0 would mean capacity 0, which leaves the array unwritten, so there would be no
    // text to measure.
    if (length > 0) {
      toWide(conversionCodePage, shorter, length, source, -1);
      EXPECT_EQ(static_cast<int32_t>(std::u16string(shorter).size()), length - 1);
    }
  }
  // The stray low surrogate counts as the three bytes of its replacement, so the fifth text needs
  // 4 + 3 + 1 = 8 bytes and a capacity of 9.
  const char16_t* const unitTexts[] = {
      u"", u"abc", u"\u00E9\u00FF", u"\u20AC\u00E9", u"\U0001F600\xDC00z", u"\u0100\u0800"};
  for (const char16_t* source : unitTexts) {
    const int32_t length = multiByteLength(conversionCodePage, source, -1);
    char full[16];
    toMultiByte(conversionCodePage, full, length + 1, source, -1);
    EXPECT_EQ(static_cast<int32_t>(std::string(full).size()), length);
  }
}

}  // namespace
}  // namespace brantis
