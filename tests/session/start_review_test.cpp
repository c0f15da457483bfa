// The start review's judgement of what a client needs to join: the session name measured in
// the bytes the server sends and compares, and a session that any host may join.
#include "session/start_review.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/server_configure_support.h"
#include "session/session_core.h"
#include "support/start_findings.h"
#include "ui/startup_config.h"

namespace brantis {
namespace {

// Decimal digits are ASCII, so widening each char by itself keeps the text: 61 becomes u"61".
std::u16string decimal(uint32_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

// The findings of a review whose sentence holds `part`, as severity and rendered line.
std::vector<std::pair<FindingSeverity, std::u16string>> findingsWith(const std::u16string& sessionName,
                                                                     const char16_t* password,
                                                                     const std::u16string& part) {
  // Name and password are the only settings that differ between calls; the others are fixed, so a
  // finding that changes from case to case comes from one of these two.
  MulticastServer server;
  EXPECT_EQ(configureServer(server, 0, 0, sessionName.c_str(), password, u"239.198.10.10", 0, 1472, nullptr,
                            0.0, 31527),
            0u);
  auto findings = std::make_unique<FindingList>();
  server.reviewStart(*findings);
  std::vector<std::pair<FindingSeverity, std::u16string>> found;
  for (uint32_t index = 0; index < findings->count(); ++index) {
    // A rendered line can hold a sentence and its fix, as the blocking name finding does. The size
    // passed on counts char16_t units, not bytes.
    char16_t line[FindingTextCapacity + FindingFixCapacity];
    renderFinding((*findings)[index], line, sizeof line / sizeof line[0]);
    // The whole line is searched, fix included, so `part` needs wording that no other finding
    // shares; a caller expecting one line fails if two match.
    if (std::u16string(line).find(part) != std::u16string::npos) {
      found.emplace_back((*findings)[index].severity, line);
    }
  }
  return found;
}

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

TEST(StartReview, ASessionNameIsMeasuredInTheBytesTheServerSends) {
  struct NameCase {
    const char* what;
    std::u16string name;
    uint32_t bytes;
  };
  // A name that fits Latin-1 counts one byte a character; a single character above U+00FF switches
  // the whole name to UTF-8. So 29 times U+00E9 plus the euro sign is 29 * 2 + 3 = 61 bytes, and
  // with 30 it is 63. Cases sit on both sides of the bound in either encoding.
  const NameCase cases[] = {
      {"61 ASCII characters", repeated(u'n', 61), 61},
      {"62 ASCII characters", repeated(u'n', 62), 62},
      {"61 Latin-1 characters, one byte each", repeated(u'\u00E9', 61), 61},
      {"62 Latin-1 characters", repeated(u'\u00E9', 62), 62},
      {"31 characters above U+00FF, two UTF-8 bytes each", repeated(u'\u0142', 31), 62},
      {"30 of them and one ASCII character", repeated(u'\u0142', 30) + u"a", 61},
      {"one character above U+00FF makes the Latin-1 ones UTF-8 too", repeated(u'\u00E9', 29) + u"\u20AC",
       61},
      {"and past the bound", repeated(u'\u00E9', 30) + u"\u20AC", 63},
      {"an empty name", u"", 0},
  };
  for (const NameCase& test : cases) {
    SCOPED_TRACE(test.what);
    const auto found = findingsWith(test.name, u"secret", u"The session name takes ");
    // Stops the test before found[0] is read from an empty vector.
    ASSERT_EQ(found.size(), 1u);
    // The bound is inclusive: 61 still passes and 62 is the first to block. An empty name counts 0
    // bytes and passes this check as well.
    if (test.bytes <= 61) {
      EXPECT_EQ(found[0].first, FindingSeverity::Ok);
      EXPECT_EQ(found[0].second, u"The session name takes " + decimal(test.bytes) +
                                     u" of the 61 bytes a client's request carries.");
    } else {
      EXPECT_EQ(found[0].first, FindingSeverity::Blocking);
      EXPECT_EQ(found[0].second, u"The session name takes " + decimal(test.bytes) +
                                     u" bytes, more than the 61 a client's request carries: no client could "
                                     u"join the session. Fix: shorten the session name to at most 61 bytes");
    }
  }
}

TEST(StartReview, ASessionWithoutAPasswordWarnsThatAnyoneCanJoin) {
  struct PasswordCase {
    const char* what;
    const char16_t* password;
    size_t warnings;
  };
  // Null and empty both count as no password. A single space is a password like any other, so
  // nothing may be trimmed before the check.
  const PasswordCase cases[] = {
      {"no password given", nullptr, 1},
      {"an empty password", u"", 1},
      {"a password", u"secret", 0},
      {"a single space", u" ", 0},
  };
  for (const PasswordCase& test : cases) {
    SCOPED_TRACE(test.what);
    const auto found = findingsWith(u"Lab Images", test.password, u"anyone on the network");
    ASSERT_EQ(found.size(), test.warnings);
    // With a password set the list is empty, and there is no first finding to read.
    if (test.warnings != 0) {
      EXPECT_EQ(found[0].first, FindingSeverity::Warning);
      EXPECT_EQ(found[0].second, u"No password is set: anyone on the network can join the session.");
    }
  }
}

// The name in quotes, so that a blank or a quote of its own is seen, and whether a password
// is set; never the password.
TEST(StartReview, TheSessionNameIsShownWithWhetherAPasswordIsSet) {
  struct ShownCase {
    std::u16string name;
    const char16_t* password;
    std::u16string line;
  };
  // Quotes inside the name are neither escaped nor doubled, so "Room1" typed with its quotes shows
  // two on each side. Without a password the sentence simply ends after the name.
  const ShownCase cases[] = {
      {u"Room1", u"secret", u"The session name is \"Room1\"; a password is set."},
      {u"\"Room1\"", u"secret", u"The session name is \"\"Room1\"\"; a password is set."},
      {u"Lab 3 ", nullptr, u"The session name is \"Lab 3 \"."},
      {u"Sal\u00F3n \u0142", u"", u"The session name is \"Sal\u00F3n \u0142\"."},
      {u"", u"secret", u"The session name is \"\"; a password is set."},
  };
  for (const ShownCase& test : cases) {
    // This cuts each unit to one byte, which garbles U+0142, but the result serves only as a label
    // for failures.
    SCOPED_TRACE(std::string(test.name.begin(), test.name.end()));
    const auto found = findingsWith(test.name, test.password, u"The session name is ");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, FindingSeverity::Ok);
    EXPECT_EQ(found[0].second, test.line);
    // Kept apart from the exact comparison, so that an expected line edited to contain the
    // password would still fail.
    EXPECT_EQ(found[0].second.find(u"secret"), std::u16string::npos);
  }
}

}  // namespace
}  // namespace brantis
