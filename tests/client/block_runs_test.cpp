// The runs of marked manifest blocks a sparse or delta restore claims and zeroes: adjacent
// blocks make one run, the last block is cut at the image end, and claiming them leaves
// exactly the unmarked blocks to ask for.
#include "client/block_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/manifest_messages.h"

namespace brantis {
namespace {

constexpr uint64_t B = ManifestWireBlockSize;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges runsOf(const std::vector<uint8_t>& marks, uint64_t imageSize) {
  Ranges runs;
  ByteRange run;
  for (uint64_t block = 0; runs.size() < 100 && nextMarkedRun(marks.data(), imageSize, block, &run);
       block = run.end / B + 1) {
    runs.emplace_back(run.start, run.end);
  }
  return runs;
}

Ranges holesOf(const HeldRanges& held) {
  Ranges holes;
  ByteRange hole;
  for (uint64_t cursor = 0; holes.size() < 100 && held.nextMissing(cursor, &hole); cursor = hole.end) {
    holes.emplace_back(hole.start, hole.end);
  }
  return holes;
}

struct Case {
  const char* name;
  uint64_t imageSize;
  std::vector<uint8_t> marks;
  Ranges runs;   // the marked runs, and so what a claim holds
  Ranges holes;  // what is left to ask for after the claim
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"nothing marked", 3 * B, {0, 0, 0}, {}, {{0, 3 * B}}},
      {"everything marked is one run", 3 * B, {1, 1, 1}, {{0, 3 * B}}, {}},
      {"adjacent blocks merge, separate ones do not",
       6 * B,
       {1, 1, 0, 1, 0, 1},
       {{0, 2 * B}, {3 * B, 4 * B}, {5 * B, 6 * B}},
       {{2 * B, 3 * B}, {4 * B, 5 * B}}},
      {"a marked short last block ends at the image end", 2 * B + 77, {0, 1, 1}, {{B, 2 * B + 77}}, {{0, B}}},
      {"an unmarked short last block stays to ask for", 2 * B + 77, {1, 0, 0}, {{0, B}}, {{B, 2 * B + 77}}},
      {"an image of one short block", 500, {1}, {{0, 500}}, {}},
  };
  return all;
}

TEST(BlockRuns, AdjacentMarkedBlocksMakeOneRunCutAtTheImageEnd) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runsOf(c.marks, c.imageSize), c.runs);
    uint64_t bytes = 0;
    for (const auto& run : c.runs) {
      bytes += run.second - run.first;
    }
    EXPECT_EQ(markedBytes(c.marks.data(), c.imageSize), bytes);
  }
}

TEST(BlockRuns, ClaimingMarkedBlocksLeavesTheOthersToAskFor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    HeldRanges held(c.imageSize);
    uint64_t claimed = 0;
    ASSERT_TRUE(claimMarkedBlocks(held, c.marks.data(), &claimed));
    EXPECT_EQ(claimed, markedBytes(c.marks.data(), c.imageSize));
    EXPECT_EQ(held.heldBytes(), claimed);
    EXPECT_EQ(holesOf(held), c.holes);
  }
}

TEST(BlockRuns, AClaimOverBytesAlreadyHeldCountsOnlyTheNewOnes) {
  HeldRanges held(4 * B);
  ByteRange piece;
  ASSERT_EQ(held.claim(B + 10, 100, &piece, 1), 1u);
  const std::vector<uint8_t> marks = {0, 1, 1, 0};
  uint64_t claimed = 0;
  ASSERT_TRUE(claimMarkedBlocks(held, marks.data(), &claimed));
  EXPECT_EQ(claimed, 2 * B - 100);
  EXPECT_EQ(holesOf(held), (Ranges{{0, B}, {3 * B, 4 * B}}));
}

}  // namespace
}  // namespace brantis
