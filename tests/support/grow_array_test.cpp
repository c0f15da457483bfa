/*
 * Checks a growable array whose constructor argument is the growth step, covering append,
 * insertion, removal and clearing. Capacity moves in whole steps and drops to zero only on clear
 * here.
 */
#include "support/grow_array.h"

#include <gtest/gtest.h>

namespace brantis {
namespace {

TEST(GrowArray, GrowsByWholeStepsAndZeroFillsNewElements) {
  GrowArray<uint64_t> array(3);
  for (uint64_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(array.append(i * 10));
  }
  EXPECT_EQ(array.count(), 7u);
  // Seven elements at a step of 3 need three steps, hence 9.
  EXPECT_EQ(array.capacity(), 9u);
  uint64_t* fresh = array.appendZeroed();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(*fresh, 0u);
  EXPECT_EQ(array[6], 60u);
}

TEST(GrowArray, RemovalShiftsLaterElementsDown) {
  GrowArray<uint32_t> array(128);
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(array.append(i));
  }
  // Removing index 1 from 0, 1, 2, 3, 4 leaves 0, 2, 3, 4.
  array.removeAt(1);
  array.removeAt(10);  // out of range: nothing happens
  ASSERT_EQ(array.count(), 4u);
  EXPECT_EQ(array[0], 0u);
  EXPECT_EQ(array[1], 2u);
  EXPECT_EQ(array[3], 4u);
}

TEST(GrowArray, InsertKeepsOrderAndClearReleasesEverything) {
  GrowArray<uint32_t> array(2);
  ASSERT_TRUE(array.append(1));
  ASSERT_TRUE(array.append(3));
  uint32_t* middle = array.insertZeroed(1);
  ASSERT_NE(middle, nullptr);
  *middle = 2;
  // With three elements, position 5 lies past the end: the insert returns null and the count
  // stays.
  EXPECT_EQ(array.insertZeroed(5), nullptr);
  ASSERT_EQ(array.count(), 3u);
  EXPECT_EQ(array[0], 1u);
  EXPECT_EQ(array[1], 2u);
  EXPECT_EQ(array[2], 3u);
  array.clear();
  EXPECT_EQ(array.count(), 0u);
  EXPECT_EQ(array.capacity(), 0u);
  EXPECT_EQ(array.items(), nullptr);
}

}  // namespace
}  // namespace brantis
