/*
 * Checks how a command line is cut into arguments, and that a text built from shell words is cut
 * back into those same words. The text being read is state held between calls: beginCommandLine
 * sets it, and splitCommandLine and nextCommandToken, which are given no text, go on from there,
 * so it has to be called first. Most cases go through split, which copies the arguments out and
 * frees the vector; roundTrip puts buildCommandLineText in front of it, so that builder and
 * splitter are tested against each other.
 */
#include "support/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace brantis {
namespace {

using Words = std::vector<std::u16string>;

// Splits text the way start-up does and checks the vector's shape on the way.
Words split(const char16_t* text, uint32_t capacity = 2048) {
  beginCommandLine(text);
  std::vector<char16_t> token(capacity);
  // More than any test here expects, so a count left unwritten cannot pass for a right one.
  uint32_t count = 99;
  ArgumentVector vector = nullptr;
  EXPECT_EQ(splitCommandLine(token.data(), capacity, &count, &vector), 0u);
  Words words;
  if (vector == nullptr) {
    // A fatal ASSERT needs a function returning void, so the failure is recorded and an empty list
    // returned by hand.
    ADD_FAILURE() << "no vector";
    return words;
  }
  EXPECT_LE(count, MaxArguments);
  for (uint32_t i = 0; i < count; ++i) {
    // Copied into a string, because the vector is freed before the words are returned.
    words.emplace_back(vector[i]);
  }
  // Every slot past the last argument must be null: after "a = b", slots 0 and 1 are filled and
  // the check starts at slot 2.
  for (uint32_t i = count; i < ArgumentSlots; ++i) {
    EXPECT_EQ(vector[i], nullptr) << "slot " << i;
  }
  freeArgumentVector(count, &vector);
  EXPECT_EQ(vector, nullptr);
  return words;
}

struct SplitCase {
  const char16_t* text;
  Words expected;
};

// Shows the command line of a failing case (non-ASCII as '?').
void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << '[';
  // gtest finds PrintTo through the namespace of its argument, so it has to stay in the same one
  // as SplitCase. The text must not be null.
  for (const char16_t* p = c.text; *p != 0; ++p) {
    *out << (*p < 0x80 ? static_cast<char>(*p) : '?');
  }
  *out << ']';
}

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, GivesTheExpectedArguments) {
  EXPECT_EQ(split(GetParam().text), GetParam().expected);
}

// One dash splits a cluster (-abc gives -a, -b, -c), while a second dash or a quote keeps the word
// whole. A slash starts a new argument inside a word, a dash does not. One "=" is dropped as a
// separator, so a==b leaves =b. A doubled quote gives a quote character before b, but before a
// blank it gives none and the quoted text goes on.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineSplit,
    testing::Values(
        SplitCase{u"file.zev name pass 1 1400 3141 239.198.10.10 5000 0",
                  {u"file.zev", u"name", u"pass", u"1", u"1400", u"3141", u"239.198.10.10", u"5000", u"0"}},
        SplitCase{u"\"C:\\My Images\\disk.zev\" \"my image\" \"\"",
                  {u"C:\\My Images\\disk.zev", u"my image", u""}},
        SplitCase{u"-abc d", {u"-a", u"-b", u"-c", u"d"}}, SplitCase{u"-10", {u"-1", u"-0"}},
        SplitCase{u"--name x", {u"-name", u"x"}}, SplitCase{u"-\"quoted value\" y", {u"-quoted value", u"y"}},
        SplitCase{u"/opt=val next", {u"/opt", u"val", u"next"}}, SplitCase{u"a = b", {u"a", u"b"}},
        SplitCase{u"a==b", {u"a", u"=b"}}, SplitCase{u"a/b", {u"a", u"/b"}}, SplitCase{u"a-b-c", {u"a-b-c"}},
        SplitCase{u"a\"\"b", {u"a\"b"}}, SplitCase{u"\"a\"\"b\"", {u"a\"b"}},
        SplitCase{u"\"a\"\" b c\"", {u"a b c"}}, SplitCase{u"-/x +-y", {u"/x", u"-y"}},
        SplitCase{u"\"/sw\"", {u"/sw"}}, SplitCase{u"-", {}}, SplitCase{u"=", {}}, SplitCase{u"", {}},
        SplitCase{u"\"unterminated text", {u"unterminated text"}},
        // A lone sign at the end ends the splitting; before a blank it is a token of its own.
        SplitCase{u"a -", {u"a"}}, SplitCase{u"- x", {u"-", u"x"}},
        // The skip clears a pending cluster; a "=" after a cluster letter is skipped too.
        SplitCase{u"-ab=c", {u"-a", u"-b", u"c"}}, SplitCase{u"-a b", {u"-a", u"b"}},
        // A backslash is ordinary; a tab separates.
        SplitCase{u"C:\\dir\\ x\ty", {u"C:\\dir\\", u"x", u"y"}}, SplitCase{u"\"a\"/b", {u"a", u"/b"}}));

// The fifth unit is for the terminator. The cut-off "efghij" must not come back as an argument of
// its own, so the next one is k.
TEST(CommandLine, ATokenBufferOfFiveKeepsFourCharactersAndConsumesTheRest) {
  EXPECT_EQ(split(u"\"abcdefghij\" k", 5), (Words{u"abcd", u"k"}));
}

TEST(CommandLine, KeepsFiftyArgumentsAndIgnoresTheRest) {
  std::u16string text;
  // Makes 51 words, w00 to w50, one more than is kept; the numbers show that the last is dropped,
  // not the first.
  for (int i = 0; i <= 50; ++i) {
    text += {u'w', static_cast<char16_t>(u'0' + i / 10), static_cast<char16_t>(u'0' + i % 10), u' '};
  }
  const Words words = split(text.c_str());
  ASSERT_EQ(words.size(), 50u);
  EXPECT_EQ(words.front(), u"w00");
  EXPECT_EQ(words.back(), u"w49");
}

TEST(CommandLine, MissingTextOrBufferGivesNoTokens) {
  EXPECT_TRUE(split(nullptr).empty());

  // The mark shows that a refused call writes nothing. It must not consume text either: "abc" is
  // still there for the first valid call.
  char16_t token[8] = {u'#'};
  beginCommandLine(u"abc");
  EXPECT_FALSE(nextCommandToken(nullptr, 8));
  EXPECT_FALSE(nextCommandToken(token, 0));
  EXPECT_EQ(token[0], u'#');
  ASSERT_TRUE(nextCommandToken(token, 8));
  EXPECT_EQ(std::u16string(token), u"abc");
  // At the end the tokenizer stays there, however often it is asked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nextCommandToken(token, 8));
    EXPECT_EQ(token[0], 0);
  }

  // With a null vector the count of 3 must be ignored, as there are no slots to read.
  ArgumentVector none = nullptr;
  freeArgumentVector(3, &none);
  EXPECT_EQ(none, nullptr);
}

// The front-ends rebuild a text from the shell's words; splitting it must give them back.
Words roundTrip(const std::vector<std::string>& words) {
  // The first entry stands for the program name, which the builder leaves out of the text.
  std::vector<const char*> argv{"brantis"};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  char16_t* text = buildCommandLineText(static_cast<int>(argv.size()), argv.data());
  if (text == nullptr) {
    ADD_FAILURE() << "no text";
    return {};
  }
  Words result = split(text);
  // The caller owns the built text. It is released only after split has finished reading it.
  release(text);
  return result;
}

// Right for ASCII only, one unit per char; the UTF-8 test spells out its expected words instead.
std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(CommandLineText, TheShellsWordsComeBackUnchanged) {
  // Nearly all of these would change if joined bare: -abc would become three switches, /opt=val
  // would lose its "=", and the empty word would vanish.
  const std::vector<std::string> words{
      "plain",    "with space", "say \"hi\"", "\"",      "\"\"",         "",
      "-",        "+",          "/",          "=",       "-abc",         "+5",
      "/opt=val", "a=b",        "=x",         "a\" b",   "a\"\t\"\" b",  "\" lead",
      "\"lead",   "trail\"",    "trail\"\"",  "tab\tin", "back\\slash\\"};
  Words expected;
  for (const std::string& word : words) {
    expected.push_back(widen(word));
  }
  EXPECT_EQ(roundTrip(words), expected);
}

TEST(CommandLineText, WordsAreDecodedFromUtf8) {
  // The literal is broken before "e" because e is a hex digit and would be read as part of \x9f.
  // The last word becomes a surrogate pair, two units.
  EXPECT_EQ(roundTrip({"Gr\xc3\xbc\xc3\x9f"
                       "e",
                       "\xe6\x97\xa5 \xe6\x9c\xac", "\xf0\x9f\x98\x80"}),
            (Words{u"Gr\u00fc\u00dfe", u"\u65e5 \u672c", u"\U0001F600"}));
}

TEST(CommandLineText, NoWordsGiveAnEmptyText) {
  const char* argv[] = {"brantis"};
  char16_t* text = buildCommandLineText(1, argv);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  release(text);
  // A count of 0 comes with a null argv, which must not be read; the result is still an allocated,
  // empty text.
  text = buildCommandLineText(0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  release(text);
}

// Every word of up to four characters over the characters that the tokenizer treats
// specially (quote, blank, tab, signs, switch, value mark) next to an ordinary one.
std::vector<std::string> allWords(size_t maximumLength) {
  const std::string alphabet = "\" \t-+/=a";
  std::vector<std::string> words{""};
  // From `begin` to `end` lie the words of the previous length. `end` is taken before the vector
  // grows, so a pass adds 8, then 64, then 512 words.
  for (size_t begin = 0, length = 1; length <= maximumLength; ++length) {
    const size_t end = words.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) {
        words.push_back(words[i] + c);
      }
    }
    begin = end;
  }
  return words;
}

TEST(CommandLineText, EveryShortWordSurvivesAloneAndInPairs) {
  const std::vector<std::string> words = allWords(4);
  size_t failures = 0;
  for (const std::string& word : words) {
    if (roundTrip({word}) != Words{widen(word)}) {
      ADD_FAILURE() << "word [" << word << "]";
      // The count runs on into the pairs below, so the whole test reports ten failures at most.
      if (++failures == 10) {
        return;
      }
    }
  }
  // Pairs show whether one word's end spoils the next. Length 2 gives 73 words and 5329 pairs;
  // length 4 has 4681 words, far too many to pair.
  const std::vector<std::string> shortWords = allWords(2);
  for (const std::string& first : shortWords) {
    for (const std::string& second : shortWords) {
      if (roundTrip({first, second}) != (Words{widen(first), widen(second)})) {
        ADD_FAILURE() << "words [" << first << "] [" << second << "]";
        if (++failures == 10) {
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brantis
