/*
 * Checks the UTF-8 decoder and encoder, the functions that measure their output, and the two tests
 * by which a text's encoding is chosen. Tables run each text through converting and measuring,
 * which must give the same count. Separate tests cover terminated sources, full destinations and
 * null arguments, and a loop sends characters through the encoder and back. A source length of -1
 * means up to and including the terminator, which then counts as output; an explicit length adds
 * none. A negative result means that the destination filled up first, and its magnitude is what
 * was written.
 */
#include "support/utf8_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

// The size includes embedded zeros, which a length of -1 would stop at. The cast is needed because
// the codec takes signed lengths.
int32_t sizeOf(const std::string& bytes) { return static_cast<int32_t>(bytes.size()); }

// Counts units, not characters, so a surrogate pair counts as 2.
int32_t sizeOf(const std::u16string& units) { return static_cast<int32_t>(units.size()); }

struct DecodeCase {
  // Used as the name of the generated test, so it must be unique within the table and hold nothing
  // but letters and digits.
  const char* name;
  std::string bytes;
  std::u16string units;
};

class Utf8Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, MapsBytesAndCountsAlike) {
  const DecodeCase& c = GetParam();
  char16_t units[16] = {};
  const int32_t written = decodeUtf8(units, 16, c.bytes.data(), sizeOf(c.bytes));
  EXPECT_EQ(written, sizeOf(c.units));
  // A negative count would turn into a huge size_t and read far outside the array, so it is
  // replaced by 0 and the comparison fails normally.
  EXPECT_EQ(std::u16string(units, static_cast<size_t>(written > 0 ? written : 0)), c.units);
  EXPECT_EQ(utf16LengthOfUtf8(c.bytes.data(), sizeOf(c.bytes)), sizeOf(c.units));
}

// A sequence that is complete but encodes a forbidden value becomes one U+FFFD as a whole: C0 80
// is zero in two bytes, and E0 9F BF is 7FF in three. A sequence that breaks off is not replaced;
// its bytes keep their own values, and decoding goes on at the next byte. So E2 C3 A9 gives U+00E2
// and then U+00E9 from the intact pair of bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decoding,
    testing::Values(DecodeCase{"Ascii", "abc", u"abc"}, DecodeCase{"TwoBytes", "\xC3\xA9", u"\u00E9"},
                    DecodeCase{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC"},
                    DecodeCase{"LargestSingleUnit", "\xEF\xBF\xBF", u"\uFFFF"},
                    DecodeCase{"FourBytesGiveAPair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    DecodeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                    DecodeCase{"AboveHighestCodePoint", "\xF4\x90\x80\x80", u"\uFFFD"},
                    DecodeCase{"OverlongTwoBytes", "\xC0\x80", u"\uFFFD"},
                    DecodeCase{"OverlongThreeBytes", "\xE0\x9F\xBF", u"\uFFFD"},
                    DecodeCase{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", u"\uFFFD"},
                    DecodeCase{"EncodedSurrogatePassesThrough", "\xED\xA0\x80", u"\xD800"},
                    DecodeCase{"FiveByteForm", "\xF8\x88\x80\x80\x80", u"\uFFFD"},
                    DecodeCase{"SixByteForm", "\xFD\xBF\xBF\xBF\xBF\xBF", u"\uFFFD"},
                    DecodeCase{"OverlongFiveByteForm", "\xF8\x87\xBF\xBF\xBF", u"\uFFFD"},
                    DecodeCase{"StrayContinuationBytes", "a\x80\xBF", u"a\u0080\u00BF"},
                    DecodeCase{"NeverLeadBytes", "\xFE\xFF", u"\u00FE\u00FF"},
                    DecodeCase{"StrayByteAfterSequence", "\xC3\xA9\xE9", u"\u00E9\u00E9"},
                    DecodeCase{"TruncatedAtTheEnd", "a\xE2\x82", u"a\u00E2\u0082"},
                    DecodeCase{"LeadWithoutContinuation", "\xC3z\xE2\x82z", u"\u00C3z\u00E2\u0082z"},
                    DecodeCase{"LeadCutBeforeAFullSequence", "\xE2\xC3\xA9", u"\u00E2\u00E9"},
                    DecodeCase{"EmbeddedZero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const testing::TestParamInfo<DecodeCase>& entry) { return std::string(entry.param.name); });

TEST(Utf8Decoder, TerminatedSourceStopsAtAndCountsTheTerminator) {
  // The zero in the middle ends the source when the length is -1. The result is 2: one unit for C3
  // A9 and one for the terminator. The units start as 1 so that an untouched place differs from a
  // written zero.
  const char source[] = "\xC3\xA9\0\xC3\xA9";
  char16_t units[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(decodeUtf8(units, 8, source, -1), 2);
  EXPECT_EQ(units[0], 0x00E9);
  EXPECT_EQ(units[1], 0);
  EXPECT_EQ(units[2], 1) << "nothing after the terminator";
  EXPECT_EQ(utf16LengthOfUtf8(source, -1), 2);
}

TEST(Utf8Decoder, TerminatorEndsATruncatedSequence) {
  char16_t units[4] = {};
  // The zero is no continuation byte, so the sequence breaks off there. Its two bytes come out as
  // two units, and the terminator makes three. Reading on for the missing bytes would run past the
  // source.
  EXPECT_EQ(decodeUtf8(units, 4, "\xF0\x9F", -1), 3);
  EXPECT_EQ(std::u16string(units, 3), std::u16string(u"\u00F0\u009F\0", 3));
}

TEST(Utf8Decoder, ExplicitLengthHidesTheRestOfASequence) {
  char16_t unit = 0;
  // The byte after the given length would complete the sequence, but it must not be looked at.
  EXPECT_EQ(decodeUtf8(&unit, 1, "\xC3\xA9", 1), 1);
  EXPECT_EQ(unit, 0x00C3);
}

TEST(Utf8Decoder, FullDestinationGivesANegativeCount) {
  char16_t units[4] = {};
  // Two units were written and "c" was left over. The sign alone tells a cut text from a complete
  // one, as the next line shows with a positive count for an exact fill.
  EXPECT_EQ(decodeUtf8(units, 2, "abc", 3), -2);
  EXPECT_EQ(decodeUtf8(units, 3, "abc", 3), 3) << "filled exactly as the source ended";
  EXPECT_EQ(decodeUtf8(units, 3, "abc", -1), -3) << "no room for the terminator";
}

TEST(Utf8Decoder, PairWithOneUnitLeftBecomesAReplacement) {
  char16_t units[4] = {};
  // "a" leaves one unit, and half a pair may not be written, so U+FFFD takes that place. The count
  // is -2 because "z" and the terminator are still to come.
  EXPECT_EQ(decodeUtf8(units, 2, "a\xF0\x9F\x98\x80z", -1), -2);
  EXPECT_EQ(units[0], u'a');
  EXPECT_EQ(units[1], 0xFFFD);
  EXPECT_EQ(decodeUtf8(units, 2, "\xF0\x9F\x98\x80", 4), 2);
}

TEST(Utf8Decoder, NothingToDecode) {
  char16_t unit = 7;
  EXPECT_EQ(decodeUtf8(&unit, 1, "abc", 0), 0);
  // A capacity of 0 gives 0, not a negative count, although the source has text. The result alone
  // therefore does not show that everything was decoded.
  EXPECT_EQ(decodeUtf8(&unit, 0, "abc", 3), 0);
  EXPECT_EQ(decodeUtf8(&unit, 1, nullptr, -1), 0);
  EXPECT_EQ(decodeUtf8(nullptr, 1, "abc", 3), 0);
  EXPECT_EQ(unit, 7);
  EXPECT_EQ(utf16LengthOfUtf8(nullptr, -1), 0);
}

// The reverse of DecodeCase, kept as its own table because the two directions do not mirror each
// other for malformed input.
struct EncodeCase {
  const char* name;
  std::u16string units;
  std::string bytes;
};

class Utf8Encoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8Encoding, MapsUnitsAndCountsAlike) {
  const EncodeCase& c = GetParam();
  char bytes[16] = {};
  const int32_t written = encodeUtf8(bytes, 16, c.units.data(), sizeOf(c.units));
  EXPECT_EQ(written, sizeOf(c.bytes));
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(written > 0 ? written : 0)), c.bytes);
  EXPECT_EQ(utf8LengthOfUtf16(c.units.data(), sizeOf(c.units)), sizeOf(c.bytes));
}

// U+07FF and U+0800 are the last two-byte and the first three-byte character. A surrogate without
// its partner is replaced by EF BF BD, and a pair in the wrong order gives two replacements. The
// decoder lets ED A0 80 through as D800, so encoding that unit again does not restore the bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Encoding,
    testing::Values(EncodeCase{"Ascii", u"abc", "abc"}, EncodeCase{"LatinSmall", u"\u00E9", "\xC3\xA9"},
                    EncodeCase{"TwoByteLimit", u"\u0142\u07FF", "\xC5\x82\xDF\xBF"},
                    EncodeCase{"ThreeByteStart", u"\u0800", "\xE0\xA0\x80"},
                    EncodeCase{"Mixed", u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
                    EncodeCase{"LargestSingleUnit", u"\uFFFF", "\xEF\xBF\xBF"},
                    EncodeCase{"Pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                    EncodeCase{"HighestPair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                    EncodeCase{"LoneHigh", u"\xD800", "\xEF\xBF\xBD"},
                    EncodeCase{"LoneLow", u"\xDC00", "\xEF\xBF\xBD"},
                    EncodeCase{"LowBeforeHigh", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    EncodeCase{"HighBeforeOther", u"\xD83Dz", "\xEF\xBF\xBDz"},
                    EncodeCase{"EmbeddedZero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)}),
    [](const testing::TestParamInfo<EncodeCase>& entry) { return std::string(entry.param.name); });

TEST(Utf8Encoder, PairIsCombinedOnlyInsideTheSource) {
  const char16_t pair[] = u"\U0001F600";
  char bytes[8] = {};
  // A length of 1 hides the low surrogate, so the high one stands alone and is replaced by three
  // bytes. With -1 the whole pair is seen: 4 bytes and the terminator make 5.
  EXPECT_EQ(encodeUtf8(bytes, 8, pair, 1), 3);
  EXPECT_EQ(std::string(bytes, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8LengthOfUtf16(pair, 1), 3);
  EXPECT_EQ(encodeUtf8(bytes, 8, pair, -1), 5);
  EXPECT_EQ(std::string(bytes, 5), std::string("\xF0\x9F\x98\x80\0", 5));
  EXPECT_EQ(utf8LengthOfUtf16(pair, -1), 5);
}

TEST(Utf8Encoder, HighSurrogateBeforeTheTerminatorIsReplaced) {
  char bytes[8] = {};
  // The terminator is not a low surrogate, so it must not be used up as the second half of a pair.
  // It is still encoded itself, which makes 3 + 1 = 4 bytes.
  EXPECT_EQ(encodeUtf8(bytes, 8, u"\xD83D", -1), 4);
  EXPECT_EQ(std::string(bytes, 4), std::string("\xEF\xBF\xBD\0", 4));
}

TEST(Utf8Encoder, CharacterThatDoesNotFitIsNotWrittenInPart) {
  char bytes[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // "a" leaves two bytes and the euro sign needs three, so -1 reports the single byte written. The
  // two marks behind it must be unchanged.
  EXPECT_EQ(encodeUtf8(bytes, 3, u"a\u20AC", 2), -1);
  EXPECT_EQ(std::string(bytes, 3), "axx");
  // Nothing at all fits here, so the count is 0 and cannot carry a minus sign. A caller that looks
  // only for a negative result would miss this cut.
  EXPECT_EQ(encodeUtf8(bytes, 3, u"\U0001F600", 2), 0);
  EXPECT_EQ(encodeUtf8(bytes, 4, u"\U0001F600", -1), -4) << "no room for the terminator";
  EXPECT_EQ(encodeUtf8(bytes, 4, u"\U0001F600", 2), 4);
}

TEST(Utf8Encoder, NothingToEncode) {
  // One byte serves all the calls. It must keep its mark to the end, so none of them may write,
  // not even a terminator.
  char byte = 'x';
  EXPECT_EQ(encodeUtf8(&byte, 1, u"abc", 0), 0);
  EXPECT_EQ(encodeUtf8(&byte, 1, nullptr, -1), 0);
  EXPECT_EQ(encodeUtf8(nullptr, 1, u"abc", 3), 0);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(utf8LengthOfUtf16(nullptr, -1), 0);
}

TEST(Utf8Codec, EveryCharacterSurvivesTheRoundTrip) {
  // Below U+10000 each value is visited. Above it, a step of 3FF takes samples and changes both
  // halves of the pair: U+10000 is D800 DC00, and the next sample, U+103FF, is D800 DFFF.
  for (uint32_t c = 1; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 0x3FF)) {
    // Surrogates are no characters, and the encoder replaces a lone one, so they could not come
    // back unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    std::u16string text;
    if (c < 0x10000) {
      text.push_back(static_cast<char16_t>(c));
    } else {
      // The pair is built by hand, so that the codec is not checked against itself. For U+1F600
      // the remainder is F600: its upper ten bits are 3D and give D83D, and its lower ten are 200
      // and give DE00.
      text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    char bytes[8] = {};
    const int32_t size = encodeUtf8(bytes, 8, text.data(), sizeOf(text));
    // The assertions end the test at the first character that fails; otherwise one fault could be
    // reported for thousands of them.
    ASSERT_GT(size, 0) << std::hex << c;
    char16_t back[4] = {};
    ASSERT_EQ(decodeUtf8(back, 4, bytes, size), sizeOf(text)) << std::hex << c;
    ASSERT_EQ(std::u16string(back, text.size()), text) << std::hex << c;
  }
}

TEST(Utf8Detection, LooksForOneWellFormedSequence) {
  struct Case {
    std::string bytes;
    bool expected;
  };
  // What counts is the shape: a lead byte followed by as many continuation bytes as it announces,
  // also in the five-byte and six-byte forms. The value is not checked, so this can choose UTF-8
  // for bytes that the decoder then turns into U+FFFD. FE and FF are no lead bytes, so
  // continuation bytes after them make no sequence.
  const Case cases[] = {
      {"plain ascii", false},
      {"\xE9", false},
      {"\xC3\xA9", true},
      {"\xC3\xA9\xE9", true},
      {"\xE9\x80 x \xC3\xA9", true},  // malformed bytes elsewhere do not change the choice
      {"\xC0\x80", true},             // well-formed in shape, even though overlong
      {"\xF8\x88\x80\x80\x80", true},
      {"\xFC\x84\x80\x80\x80\x80", true},
      {"\x80\xBF", false},
      {"\xFE\xBF\xFF\xBF", false},
      {"a\xE2\x82", false},
      {"\xC3z", false},
  };
  for (const Case& c : cases) {
    // No row holds a zero byte, so the explicit length and the terminated form cover the same
    // bytes and must agree.
    EXPECT_EQ(looksLikeUtf8(c.bytes.data(), sizeOf(c.bytes)), c.expected) << testing::PrintToString(c.bytes);
    EXPECT_EQ(looksLikeUtf8(c.bytes.c_str(), -1), c.expected) << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(looksLikeUtf8("\xC3\xA9", 1)) << "the sequence must end inside the source";
  EXPECT_FALSE(looksLikeUtf8("a\0\xC3\xA9", -1)) << "nothing after the terminator counts";
  EXPECT_FALSE(looksLikeUtf8(nullptr, -1));
}

TEST(Utf8Detection, NeedsUtf8AboveLatin1) {
  // U+00FF is the last unit that does not need UTF-8, and U+0100 is the first that does. The
  // comparison is by number, so a lone surrogate also asks for UTF-8, although it can then only be
  // written as a replacement.
  EXPECT_FALSE(needsUtf8(u"abc\u00E9\u00FF", -1));
  EXPECT_TRUE(needsUtf8(u"abc\u0100", -1));
  EXPECT_TRUE(needsUtf8(u"\xD800", -1));
  EXPECT_FALSE(needsUtf8(u"ab\u20AC", 2)) << "only the units inside the length count";
  EXPECT_FALSE(needsUtf8(u"a\0\u20AC", -1));
  EXPECT_FALSE(needsUtf8(nullptr, -1));
}

}  // namespace
}  // namespace brantis
