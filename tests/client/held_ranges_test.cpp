// The receiver's record of held bytes: claims report exactly the bytes that were new, merge
// with their neighbours, stop at the image end and at the caller's piece limit, and the holes
// left are what instructions, recasts and the final fetch ask for.
#include "client/held_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace brantis {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Exercises HeldRanges as a set of half-open ranges [start, end) within an image of known size.
// The helpers turn its answers into vectors that can be compared: claim collects the pieces
// reported as new, and holesOf walks from hole to hole. The tables give claims with the pieces and
// holes they must produce, and a long random run is checked against a model with one flag per
// byte. Later tests look at spans that bridge short held stretches and at starting over with
// reset.
Ranges holesOf(const HeldRanges& held) {
  Ranges holes;
  uint64_t cursor = 0;
  ByteRange hole;
  // The limit of 1000 ends the walk even if nextMissing kept returning the same hole, turning an
  // endless loop into a failed comparison.
  while (holes.size() < 1000 && held.nextMissing(cursor, &hole)) {
    holes.emplace_back(hole.start, hole.end);
    cursor = hole.end;
  }
  return holes;
}

// Capacity must not exceed the 8 slots of pieces, because it is passed on as the room available
// there. The result holds only bytes that were missing before the call.
Ranges claim(HeldRanges& held, uint64_t start, uint64_t length, uint32_t capacity = 8) {
  ByteRange pieces[8];
  const uint32_t count = held.claim(start, length, pieces, capacity);
  Ranges claimed;
  for (uint32_t index = 0; index < count; ++index) {
    claimed.emplace_back(pieces[index].start, pieces[index].end);
  }
  return claimed;
}

TEST(HeldRanges, ClaimsReportOnlyNewBytesAndLeaveTheRightHoles) {
  // The expected pieces are listed in ascending order, and a duplicate claim expects none.
  struct Claim {
    uint64_t start;
    uint64_t length;
    uint32_t capacity;
    Ranges newPieces;
  };
  // The rangeCount is what remains after merging. With [0, 10), [20, 30) and [40, 50) held,
  // claiming [5, 45) reports [10, 20) and [30, 40) as new and leaves the single range [0, 50).
  struct Case {
    const char* name;
    uint64_t imageSize;
    std::vector<Claim> claims;
    Ranges holes;
    uint32_t rangeCount;
  };
  // Close enough to the top of the type that start + length wraps: huge - 5 plus UINT64_MAX comes
  // out as huge - 6, below the start. The claim must still reach the image end.
  const uint64_t huge = UINT64_MAX - 10;
  // Where capacity runs out, the unreported rest must stay missing, or nobody would ever write it.
  // Claiming [0, 100) with room for 2 pieces takes [0, 10) and [20, 30), joins them into [0, 40),
  // and leaves [40, 50) and [60, 100) as holes.
  const Case cases[] = {
      {"datagrams in order merge into one range",
       3000,
       {{0, 1464, 8, {{0, 1464}}}, {1464, 1464, 8, {{1464, 2928}}}, {2928, 72, 8, {{2928, 3000}}}},
       {},
       1},
      {"a lost datagram leaves its hole",
       3000,
       {{0, 1464, 8, {{0, 1464}}}, {2928, 72, 8, {{2928, 3000}}}},
       {{1464, 2928}},
       2},
      {"a duplicate brings nothing",
       3000,
       {{0, 1464, 8, {{0, 1464}}}, {0, 1464, 8, {}}, {100, 10, 8, {}}},
       {{1464, 3000}},
       1},
      {"an overlap brings only its new tail",
       3000,
       {{0, 1000, 8, {{0, 1000}}}, {500, 1000, 8, {{1000, 1500}}}},
       {{1500, 3000}},
       1},
      {"one claim fills two holes and merges three ranges",
       100,
       {{0, 10, 8, {{0, 10}}},
        {20, 10, 8, {{20, 30}}},
        {40, 10, 8, {{40, 50}}},
        {5, 40, 8, {{10, 20}, {30, 40}}}},
       {{50, 100}},
       1},
      {"touching ranges merge",
       100,
       {{10, 10, 8, {{10, 20}}}, {0, 10, 8, {{0, 10}}}, {20, 5, 8, {{20, 25}}}},
       {{25, 100}},
       1},
      {"data past the image end is cut there",
       3000,
       {{2928, 1464, 8, {{2928, 3000}}}, {3000, 10, 8, {}}, {5000, 10, 8, {}}},
       {{0, 2928}},
       1},
      {"a length that would wrap is cut at the image end",
       huge,
       {{huge - 5, UINT64_MAX, 8, {{huge - 5, huge}}}},
       {{0, huge - 5}},
       1},
      {"empty claims change nothing", 100, {{10, 0, 8, {}}, {10, 5, 0, {}}}, {{0, 100}}, 0},
      {"more holes than pieces: only the first are claimed",
       100,
       {{10, 10, 8, {{10, 20}}},
        {30, 10, 8, {{30, 40}}},
        {50, 10, 8, {{50, 60}}},
        {0, 100, 2, {{0, 10}, {20, 30}}}},
       {{40, 50}, {60, 100}},
       2},
      {"an empty image is complete", 0, {{0, 10, 8, {}}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRanges held(c.imageSize);
    uint64_t expectedHeld = 0;
    for (const Claim& step : c.claims) {
      EXPECT_EQ(claim(held, step.start, step.length, step.capacity), step.newPieces);
      for (const auto& piece : step.newPieces) {
        // No byte may be reported new twice, so the lengths of the new pieces add up to the number
        // of bytes held.
        expectedHeld += piece.second - piece.first;
      }
    }
    EXPECT_EQ(holesOf(held), c.holes);
    EXPECT_EQ(held.heldBytes(), expectedHeld);
    // Being complete means having no holes, so an image of size 0 is complete before the first
    // claim.
    EXPECT_EQ(held.complete(), c.holes.empty());
    EXPECT_EQ(held.rangeCount(), c.rangeCount);
    ByteRange first;
    EXPECT_EQ(held.firstMissing(&first), !c.holes.empty());
    if (!c.holes.empty()) {
      EXPECT_EQ(first.start, c.holes.front().first);
      EXPECT_EQ(first.end, c.holes.front().second);
    }
  }
}

// Held are [10, 20) and [50, 60). Asking from 5, inside a hole, gives [5, 10) and not the hole's
// true start; asking from 15, a held byte, moves on to [20, 50). From 100, the image size, or
// beyond there is nothing to find.
TEST(HeldRanges, NextMissingStartsNoEarlierThanAskedAndSkipsHeldBytes) {
  HeldRanges held(100);
  claim(held, 10, 10);
  claim(held, 50, 10);
  const struct {
    uint64_t from;
    bool found;
    uint64_t start;
    uint64_t end;
  } cases[] = {
      {0, true, 0, 10},    {5, true, 5, 10},   {10, true, 20, 50},
      {15, true, 20, 50},  {20, true, 20, 50}, {55, true, 60, 100},
      {99, true, 99, 100}, {100, false, 0, 0}, {UINT64_MAX, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ByteRange hole{0, 0};
    ASSERT_EQ(held.nextMissing(c.from, &hole), c.found);
    if (c.found) {
      EXPECT_EQ(hole.start, c.start);
      EXPECT_EQ(hole.end, c.end);
    }
  }
}

// Random claims against a byte map: every claim reports exactly the bytes that were not yet
// held, and the holes afterwards are exactly the bytes never claimed.
TEST(HeldRanges, AgreesWithAByteMapOverRandomClaims) {
  constexpr uint64_t ImageSize = 5000;
  // The fixed seed makes each run use the same claims, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  HeldRanges held(ImageSize);
  std::vector<bool> map(ImageSize, false);
  for (int round = 0; round < 3000; ++round) {
    // The start can lie up to 99 bytes past the image end and the length can be 0, so claims that
    // are cut or bring nothing are mixed in.
    const uint64_t start = random() % (ImageSize + 100);
    const uint64_t length = random() % 200;
    const uint32_t capacity = 1 + static_cast<uint32_t>(random() % 4);
    const Ranges pieces = claim(held, start, length, capacity);
    ASSERT_LE(pieces.size(), capacity);
    uint64_t previousEnd = 0;
    for (const auto& piece : pieces) {
      ASSERT_LT(piece.first, piece.second);
      // Pieces must come in ascending order without overlap; previousEnd starts at 0 so that the
      // first piece passes.
      ASSERT_GE(piece.first, previousEnd);
      ASSERT_GE(piece.first, start);
      ASSERT_LE(piece.second, ImageSize);
      for (uint64_t byte = piece.first; byte < piece.second; ++byte) {
        ASSERT_FALSE(map[byte]) << "byte " << byte << " reported new twice";
        map[byte] = true;
      }
      previousEnd = piece.second;
    }
    // With room for every piece, nothing inside the claim is left missing.
    if (pieces.size() < capacity) {
      for (uint64_t byte = start; byte < start + length && byte < ImageSize; ++byte) {
        ASSERT_TRUE(map[byte]) << "byte " << byte << " of a claim stayed missing";
      }
    }
  }
  Ranges expected;
  for (uint64_t byte = 0; byte < ImageSize; ++byte) {
    if (!map[byte]) {
      // A missing byte that touches the last hole extends it, otherwise it opens a new one: bytes
      // 7 and 8 give [7, 8), then [7, 9). The holes are thus as long as possible, which is how
      // holesOf reports them.
      if (!expected.empty() && expected.back().second == byte) {
        expected.back().second = byte + 1;
      } else {
        expected.emplace_back(byte, byte + 1);
      }
    }
  }
  EXPECT_EQ(holesOf(held), expected);
  uint64_t heldBytes = 0;
  for (bool byte : map) {
    heldBytes += byte ? 1 : 0;
  }
  EXPECT_EQ(held.heldBytes(), heldBytes);
}

TEST(HeldRanges, SpansCoverHolesAcrossHeldGapsShorterThanTheGap) {
  // Held: [100, 110), [200, 300), [305, 900); holes [0, 100), [110, 200), [300, 305), [900, 1000).
  HeldRanges held(1000);
  claim(held, 100, 10);
  claim(held, 200, 100);
  claim(held, 305, 595);
  struct Case {
    const char* name;
    uint64_t from;
    uint64_t gap;
    std::pair<uint64_t, uint64_t> span;
  };
  // A held stretch is bridged only if it is shorter than the gap. From 0, a gap of 11 crosses the
  // 10 bytes at 100 but stops at the 100 bytes held from 200, giving [0, 200). A gap of 101
  // crosses those too and stops at the 595 bytes held from 305, giving [0, 305).
  const Case cases[] = {
      {"no gap: the first hole alone", 0, 0, {0, 100}},
      {"a gap as long as the held stretch does not bridge it", 0, 10, {0, 100}},
      {"one byte more bridges it, not the longer one after", 0, 11, {0, 200}},
      {"a wide gap bridges the short one too", 0, 101, {0, 305}},
      {"wide enough for every gap: up to the image end", 0, 1000, {0, 1000}},
      {"from inside a hole", 150, 6, {150, 200}},
      {"from a held byte: the next hole and the short gap after it", 250, 6, {300, 305}},
      {"the last hole ends at the image end", 901, 1000, {901, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRange span;
    ASSERT_TRUE(held.nextMissingSpan(c.from, c.gap, &span));
    EXPECT_EQ(std::make_pair(span.start, span.end), c.span);
  }
  // Fills the last hole. Nothing is missing from 305 on, and the search must not turn back to the
  // holes that remain before it.
  claim(held, 900, 100);
  ByteRange span;
  EXPECT_FALSE(held.nextMissingSpan(305, 1000, &span));
}

TEST(HeldRanges, ResetForgetsEverything) {
  HeldRanges held(100);
  claim(held, 0, 100);
  ASSERT_TRUE(held.complete());
  // The new size replaces the old one along with the ranges, so a complete image of 100 becomes an
  // empty one of 50 with a single hole.
  held.reset(50);
  EXPECT_EQ(held.heldBytes(), 0u);
  EXPECT_EQ(held.imageSize(), 50u);
  EXPECT_EQ(holesOf(held), (Ranges{{0, 50}}));
}

}  // namespace
}  // namespace brantis
