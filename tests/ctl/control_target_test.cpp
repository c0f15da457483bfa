/*
 * Checks, through two tables, how a word becomes a control socket path and how several words
 * become one command line. Accepted rows compare the whole result; refused rows ask only for a
 * false return and a problem text.
 */
#include "ctl/control_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantis {
namespace {

TEST(ControlTarget, NamesTheSocketOfAPathOrARoom) {
  struct Case {
    std::string word;
    const char* path;  // null: refused
  };
  // Words with a slash come back unchanged; the others are set between /run/brantis/ and /control.
  // The last row is 108 characters long, which leaves no room for the terminating null in the 108
  // bytes of a Linux sun_path.
  const Case cases[] = {
      {"/tmp/lab.sock", "/tmp/lab.sock"},
      {"./lab.sock", "./lab.sock"},
      {"lab1", "/run/brantis/lab1/control"},
      {"Room_2.west-wing@3", "/run/brantis/Room_2.west-wing@3/control"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {".hidden", nullptr},
      {"lab 1", nullptr},
      {"lab*", nullptr},
      {"lab\n", nullptr},
      {std::string(200, 'r'), nullptr},
      {"/" + std::string(107, 'p'), nullptr},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.word);
    char path[ControlPathCapacity];
    // Starts as null so that a non-null value afterwards shows the call set it.
    const char* problem = nullptr;
    const bool named = controlSocketPath(entry.word.c_str(), path, &problem);
    EXPECT_EQ(named, entry.path != nullptr);
    if (named) {
      EXPECT_STREQ(path, entry.path);
    } else {
      EXPECT_NE(problem, nullptr);
    }
  }
}

TEST(ControlTarget, JoinsTheWordsIntoOneLine) {
  // The server takes 1024 bytes, the line end included.
  const std::string longest(1023, 'a');
  struct Case {
    std::vector<std::string> words;
    bool joined;
    std::string line;
  };
  // The two-word rows sit on either side of the limit: 1000 + 1 space + 22 + 1 line end is 1024
  // and fits, while 23 in the second word makes 1025.
  const Case cases[] = {
      {{"status"}, true, "status\n"},
      {{"clients", "--json"}, true, "clients --json\n"},
      {{longest}, true, longest + "\n"},
      {{longest.substr(0, 1000), longest.substr(0, 22)},
       true,
       longest.substr(0, 1000) + " " + longest.substr(0, 22) + "\n"},
      {{longest + "a"}, false, ""},
      {{longest.substr(0, 1000), longest.substr(0, 23)}, false, ""},
      {{"stop", "\x1b[2J"}, false, ""},
      {{"status\nquit"}, false, ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.words[0].substr(0, 20));
    std::vector<const char*> words;
    for (const std::string& word : entry.words) {
      // These pointers borrow from entry.words, which outlives the call.
      words.push_back(word.c_str());
    }
    char line[ControlLineCapacity];
    size_t length = 0;
    const char* problem = nullptr;
    ASSERT_EQ(controlCommandLine(words.data(), words.size(), line, &length, &problem), entry.joined);
    if (entry.joined) {
      EXPECT_EQ(std::string(line, length), entry.line);
    } else {
      EXPECT_NE(problem, nullptr);
    }
  }
}

}  // namespace
}  // namespace brantis
