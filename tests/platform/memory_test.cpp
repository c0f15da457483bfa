/*
 * Checks that a size that cannot be had gives null and any other request a block of its own, and
 * that each block goes back through release once.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brantis {
namespace {

TEST(Memory, DuplicateStringMakesAnOwnCopy) {
  const char16_t text[] = u"C:\\images\\disk.zev";
  char16_t* copy = duplicateString(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_EQ(std::u16string(copy), text);
  release(copy);
}

TEST(Memory, DuplicateStringOfNullOrEmptyIsANewEmptyString) {
  char16_t* fromNull = duplicateString(nullptr);
  char16_t* fromEmpty = duplicateString(u"");
  ASSERT_NE(fromNull, nullptr);
  ASSERT_NE(fromEmpty, nullptr);
  EXPECT_EQ(fromNull[0], 0);
  EXPECT_EQ(fromEmpty[0], 0);
  // Each of the two is released below, so one shared empty string would be released twice.
  EXPECT_NE(fromNull, fromEmpty);
  release(fromNull);
  release(fromEmpty);
}

TEST(Memory, OverflowedSizesFailWithNull) {
  EXPECT_EQ(allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(allocate(static_cast<size_t>(PTRDIFF_MAX) + 1), nullptr);
  // A character count whose byte size overflows asks for the impossible size.
  EXPECT_EQ(wideBytesFor(SIZE_MAX / 2), SIZE_MAX);
  EXPECT_EQ(allocate(wideBytesFor(SIZE_MAX / 2)), nullptr);
  // Three units and a terminator at two bytes each make 8; by the same sum SIZE_MAX / 2 units
  // would need SIZE_MAX + 1 bytes, one more than size_t holds.
  EXPECT_EQ(wideBytesFor(3), 8u);

  void* block = allocate(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reallocate(block, SIZE_MAX), nullptr);
  release(block);  // a failed reallocation leaves the block as it was
  release(nullptr);
}

TEST(Memory, AZeroByteRequestStillGivesABlock) {
  void* block = allocate(0);
  EXPECT_NE(block, nullptr);
  release(block);
}

}  // namespace
}  // namespace brantis
