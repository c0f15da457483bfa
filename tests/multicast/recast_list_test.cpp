/*
 * Checks the list of positions that clients want sent again: insertPosition keeps it ascending and
 * free of duplicates, and takeFirst removes the smallest. An insertion returns 0 when the position
 * is added and 87 when it is already listed. The tests insert without holding the list's lock, but
 * hold it around takeFirst, as drain does. Most tests fill a list, drain it and compare the whole
 * order.
 */
#include "multicast/recast_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace brantis {
namespace {

// Takes every position out, smallest first, as the recast service does.
std::vector<uint64_t> drain(RecastList& list) {
  std::vector<uint64_t> taken;
  // Held over the whole loop, so that count and takeFirst work on one state of the list.
  CriticalSectionHold hold(list.criticalSection);
  while (list.count() != 0) {
    taken.push_back(list.takeFirst());
  }
  return taken;
}

TEST(RecastList, KeepsPositionsAscendingWithoutDuplicates) {
  // results holds the return value of each insertion, in the order of inserted; listed is what a
  // drain then yields.
  struct Case {
    const char* name;
    std::vector<uint64_t> inserted;
    std::vector<uint32_t> results;
    std::vector<uint64_t> listed;
  };
  // Compared as signed numbers, high would be negative and come out before 5.
  const uint64_t high = uint64_t{1} << 63;  // above every signed 64-bit value
  const Case cases[] = {
      {"two clients asking for one position", {8784, 1464, 8784}, {0, 0, 87}, {1464, 8784}},
      {"descending requests",
       {5000, 4000, 3000, 2000, 1000},
       {0, 0, 0, 0, 0},
       {1000, 2000, 3000, 4000, 5000}},
      {"into the middle", {0, 4096, 2048, 1024, 3072}, {0, 0, 0, 0, 0}, {0, 1024, 2048, 3072, 4096}},
      {"duplicates at both ends", {10, 20, 30, 10, 30, 20}, {0, 0, 0, 87, 87, 87}, {10, 20, 30}},
      {"compared unsigned", {high + 1, 5, high, high + 1}, {0, 0, 0, 87}, {5, high, high + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecastList list;
    std::vector<uint32_t> results;
    for (uint64_t position : c.inserted) {
      results.push_back(list.insertPosition(position));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(drain(list), c.listed);
  }
}

TEST(RecastList, GrowsPastOneStepInOrder) {
  RecastList list;
  // 300 positions, inserted in an order that is neither ascending nor descending.
  for (uint64_t i = 0; i < 300; ++i) {
    // 7 and 300 share no factor, so i * 7 % 300 meets each of 0 to 299 once: 0, 7, ... 294, then
    // 1, 8 and so on.
    ASSERT_EQ(list.insertPosition(((i * 7) % 300) * 1464), 0u);
  }
  ASSERT_EQ(list.insertPosition(299 * 1464), 87u);
  std::vector<uint64_t> taken = drain(list);
  ASSERT_EQ(taken.size(), 300u);
  for (uint64_t i = 0; i < 300; ++i) {
    EXPECT_EQ(taken[i], i * 1464);
  }
}

TEST(RecastList, TakeFirstOnAnEmptyListChangesNothing) {
  RecastList list;
  CriticalSectionHold hold(list.criticalSection);
  // An empty list answers with the marker EmptyListPosition, and its count must stay at 0 rather
  // than wrap below it.
  EXPECT_EQ(list.takeFirst(), EmptyListPosition);
  EXPECT_EQ(list.count(), 0u);
}

TEST(RecastList, PositionsTakenOutCanBeListedAgain) {
  RecastList list;
  ASSERT_EQ(list.insertPosition(1464), 0u);
  EXPECT_EQ(drain(list), std::vector<uint64_t>{1464});
  // Duplicates are judged against what is still listed, not against what was ever inserted.
  EXPECT_EQ(list.insertPosition(1464), 0u);
  EXPECT_EQ(list.count(), 1u);
}

// As while a recast is served: positions are taken out from the front while clients name more,
// before the front, among the rest and after them, and named again once taken.
TEST(RecastList, TakingAndListingInTurnKeepsTheOrderAndTheDuplicatesOut) {
  RecastList list;
  for (uint64_t i = 0; i < 1000; ++i) {
    // Steps of 3 leave gaps, so that a new position can later fall between two listed ones.
    ASSERT_EQ(list.insertPosition(10 + 3 * i), 0u);
  }
  std::vector<uint64_t> taken;
  {
    CriticalSectionHold hold(list.criticalSection);
    for (int i = 0; i < 600; ++i) {
      taken.push_back(list.takeFirst());
    }
    EXPECT_EQ(list.count(), 400u);
    // Index 0 means the present front: after 600 removals that is 10 + 1800 = 1810.
    EXPECT_EQ(list.at(0), 10u + 3 * 600);
  }
  for (uint64_t i = 0; i < taken.size(); ++i) {
    ASSERT_EQ(taken[i], 10 + 3 * i);
  }
  EXPECT_EQ(list.insertPosition(1), 0u);                 // before the front
  EXPECT_EQ(list.insertPosition(10), 0u);                // taken before, named again
  EXPECT_EQ(list.insertPosition(10 + 3 * 700), 87u);     // still listed
  EXPECT_EQ(list.insertPosition(10 + 3 * 700 + 1), 0u);  // among the rest
  EXPECT_EQ(list.insertPosition(100000), 0u);            // after them
  std::vector<uint64_t> expected{1, 10};
  for (uint64_t i = 600; i < 1000; ++i) {
    expected.push_back(10 + 3 * i);
    if (i == 700) {
      // 2111 belongs right after 2110 and before 2113.
      expected.push_back(10 + 3 * 700 + 1);
    }
  }
  expected.push_back(100000);
  EXPECT_EQ(drain(list), expected);
  EXPECT_TRUE(list.looksEmpty());
}

TEST(RecastList, InsertionsFromTwoThreadsAllArrive) {
  RecastList list;
  // One thread inserts 0, 2, ... 3998 and the other 1, 3, ... 3999, so their positions interleave
  // and both keep working on the same stretch of the list.
  auto insertEvery = [&list](uint64_t first) {
    for (uint64_t i = 0; i < 2000; ++i) {
      list.insertPosition(first + 2 * i);
    }
  };
  std::thread even(insertEvery, 0);
  std::thread odd(insertEvery, 1);
  even.join();
  odd.join();
  std::vector<uint64_t> taken = drain(list);
  ASSERT_EQ(taken.size(), 4000u);
  for (uint64_t i = 0; i < taken.size(); ++i) {
    // With 4,000 entries, each equal to its index, none was lost, doubled or misplaced.
    EXPECT_EQ(taken[i], i);
  }
}

}  // namespace
}  // namespace brantis
