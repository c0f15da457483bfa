#include "support/bounded_copy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brantis {
namespace {

struct CopyCase {
  const char* source;
  uint32_t maxCount;
  const char* expected;
};

// The buffer is pre-filled so that every byte written beyond the copy and its terminator
// shows up as a changed fill byte.
constexpr char Fill = '#';

constexpr CopyCase Cases[] = {
    {"abc", 10, "abc"},                // shorter than the maximum: stops at the source's NUL
    {"abcdef", 3, "abc"},              // longer: cut at the maximum, terminated after it
    {"abc", 3, "abc"},                 // exactly the maximum
    {"", 5, ""},                       // empty source still writes the terminator
    {"ab\0cd", 5, "ab"},               // an embedded NUL ends the copy
    {"\xE2\x82\xACx", 2, "\xE2\x82"},  // 8-bit bytes are copied as they are, even mid-character
};

TEST(CopyBounded, CopiesUpToTheMaximumAndAlwaysTerminates) {
  for (const CopyCase& copy : Cases) {
    char buffer[16];
    std::memset(buffer, Fill, sizeof(buffer));
    EXPECT_EQ(copyBounded(buffer, copy.source, copy.maxCount), buffer);
    const size_t length = std::strlen(copy.expected);
    EXPECT_STREQ(buffer, copy.expected) << "max " << copy.maxCount;
    for (size_t i = length + 1; i < sizeof(buffer); ++i) {
      ASSERT_EQ(buffer[i], Fill) << "byte " << i << " written for source \"" << copy.source << "\"";
    }
  }
}

TEST(CopyBounded, MaximumOfZeroWritesNothing) {
  char buffer[4] = {'x', 'y', 'z', Fill};
  EXPECT_EQ(copyBounded(buffer, "abc", 0), buffer);
  EXPECT_EQ(std::memcmp(buffer, "xyz#", 4), 0);
}

}  // namespace
}  // namespace brantis
