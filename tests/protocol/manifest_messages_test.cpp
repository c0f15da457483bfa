/*
 * Checks the byte forms and the arithmetic of the manifest exchange. Capabilities and records are
 * built, read back and then damaged, and the reader must accept the first and refuse the second,
 * for capabilities with the matching reason. Other tests cover how a data request's position and
 * count decide whether it asks for discovery, a manifest piece or the image, and how block counts
 * and piece lengths are rounded or cut. The message tests share one helper that builds consistent
 * capabilities, so a single altered byte is the sole cause of a refusal.
 */
#include "protocol/manifest_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/control_messages.h"

namespace brantis {
namespace {

// The block count is derived from the image size and the progress equals that count, as befits a
// finished manifest. The damage test relies on this agreement: were the fields at odds, it could
// get a refusal it did not cause.
ManifestCapabilities readyCapabilities(uint64_t imageSize) {
  ManifestCapabilities capabilities{};
  capabilities.version = ManifestProtocolVersion;
  capabilities.state = ManifestState::Ready;
  capabilities.recordSize = ManifestRecordSize;
  capabilities.blockSize = ManifestWireBlockSize;
  capabilities.imageSize = imageSize;
  capabilities.blockCount = manifestBlocksOf(imageSize);
  capabilities.blocksDone = capabilities.blockCount;
  // The pattern runs 1, 8, 15 and so on, so neighbouring bytes differ and a shifted or partly
  // copied digest shows up in a comparison.
  for (uint32_t i = 0; i < ManifestDigestSize; ++i) {
    capabilities.imageDigest[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return capabilities;
}

TEST(ManifestMessages, ReservedPositionsLiePastAnyImageAndRepliesFitOneDataReply) {
  // The last piece position is the base plus the range minus one. Discovery must lie beyond it, or
  // one position could mean two things.
  EXPECT_GT(ManifestDiscoveryPosition, ManifestPieceBase + ManifestPieceRange - 1);
  EXPECT_LE(ManifestDiscoveryCount, MaxDataRequest);
  EXPECT_LE(ManifestCapabilitiesLength, MaxDataRequest);
  EXPECT_EQ(ManifestRecordSize, 33u);
}

TEST(ManifestMessages, CapabilitiesReadBackAsBuilt) {
  // Five whole blocks and 17 bytes more: the partial block counts as a full one, which gives the 6
  // expected below.
  const ManifestCapabilities built = readyCapabilities(5 * uint64_t{ManifestWireBlockSize} + 17);
  uint8_t bytes[ManifestCapabilitiesLength];
  buildManifestCapabilities(bytes, built);
  // The literal is compared because a round trip alone would also pass if builder and reader
  // shared a wrong magic.
  EXPECT_EQ(std::memcmp(bytes, "BRMC", 4), 0);
  ManifestCapabilities read{};
  ASSERT_EQ(readManifestCapabilities(bytes, sizeof(bytes), &read), CapabilitiesCheck::Good);
  EXPECT_EQ(read.state, ManifestState::Ready);
  EXPECT_EQ(read.imageSize, built.imageSize);
  EXPECT_EQ(read.blockCount, 6u);
  EXPECT_EQ(std::memcmp(read.imageDigest, built.imageDigest, ManifestDigestSize), 0);
}

TEST(ManifestMessages, DamagedCapabilitiesAreToldApart) {
  struct Case {
    const char* what;
    uint32_t offset;  // byte changed, or the length cut when at or past the end
    uint8_t value;
    CapabilitiesCheck expected;
  };
  // The undamaged message describes three blocks, so a changed count contradicts the image size
  // and a changed progress runs past the count. Each row expects its own reason, not merely a
  // refusal.
  const Case cases[] = {
      {"magic", 0, 'X', CapabilitiesCheck::WrongMagic},
      {"later version", 4, 2, CapabilitiesCheck::UnknownVersion},
      {"state", 5, 3, CapabilitiesCheck::UnknownState},
      {"record size", 6, 32, CapabilitiesCheck::WrongLayout},
      {"block size", 10, 0x20, CapabilitiesCheck::WrongLayout},
      {"block count", 20, 9, CapabilitiesCheck::Inconsistent},
      {"progress past the count", 28, 200, CapabilitiesCheck::Inconsistent},
      {"short", ManifestCapabilitiesLength - 1, 0, CapabilitiesCheck::WrongLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bytes[ManifestCapabilitiesLength];
    // Built afresh for each case, so damage never adds up.
    buildManifestCapabilities(bytes, readyCapabilities(3 * uint64_t{ManifestWireBlockSize}));
    uint32_t length = ManifestCapabilitiesLength;
    // Here the bytes stay intact and only the length passed in is one short.
    if (c.expected == CapabilitiesCheck::WrongLength) {
      length = c.offset;
    } else {
      bytes[c.offset] = c.value;
    }
    ManifestCapabilities read{};
    EXPECT_EQ(readManifestCapabilities(bytes, length, &read), c.expected);
  }
}

TEST(ManifestMessages, BlockCountFollowsTheImageSize) {
  const uint64_t mib = ManifestWireBlockSize;
  // Each pair is an image size and its blocks: an empty image has none, one byte takes a whole
  // block, an exact multiple adds no extra one, and one byte more does.
  const uint64_t cases[][2] = {{0, 0}, {1, 1}, {mib, 1}, {mib + 1, 2}, {1024 * mib, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(manifestBlocksOf(c[0]), c[1]) << c[0];
  }
}

TEST(ManifestMessages, RecordsCarryTheZeroFlagAndRefuseOtherBits) {
  uint8_t digest[ManifestDigestSize];
  for (uint32_t i = 0; i < ManifestDigestSize; ++i) {
    digest[i] = static_cast<uint8_t>(0xA0 + i);
  }
  for (const bool zeros : {false, true}) {
    uint8_t record[ManifestRecordSize];
    buildManifestRecord(record, digest, zeros);
    uint8_t read[ManifestDigestSize] = {};
    // Preset to the wrong answer, so the reader has to write the flag in both rounds.
    bool readZeros = !zeros;
    ASSERT_TRUE(readManifestRecord(record, read, &readZeros));
    EXPECT_EQ(readZeros, zeros);
    EXPECT_EQ(std::memcmp(read, digest, ManifestDigestSize), 0);
    // The record was accepted a moment ago, so this one extra bit in its first byte must be what
    // gets it refused.
    record[0] |= 0x80;
    EXPECT_FALSE(readManifestRecord(record, read, &readZeros));
  }
}

TEST(ManifestMessages, OnlyTheReservedRequestsAreTheManifests) {
  struct Case {
    uint64_t position;
    uint16_t count;
    ManifestRequest expected;
    uint64_t offset;
  };
  // Discovery needs both its exact position and its exact count; either alone is an ordinary image
  // request. A piece's offset is its position less the base, so base plus 66 gives 66, the start
  // of the third 33-byte record. A zero count at the base is not a piece, and requests other than
  // pieces leave the offset at 0.
  const Case cases[] = {
      {ManifestDiscoveryPosition, ManifestDiscoveryCount, ManifestRequest::Discovery, 0},
      {ManifestDiscoveryPosition, 1, ManifestRequest::Image, 0},
      {ManifestDiscoveryPosition + 1, ManifestDiscoveryCount, ManifestRequest::Image, 0},
      {ManifestPieceBase, 100, ManifestRequest::Piece, 0},
      {ManifestPieceBase + 66, 33, ManifestRequest::Piece, 66},
      {ManifestPieceBase + ManifestPieceRange - 1, 1, ManifestRequest::Piece, ManifestPieceRange - 1},
      {ManifestPieceBase + ManifestPieceRange, 1, ManifestRequest::Image, 0},
      {ManifestPieceBase - 1, 1, ManifestRequest::Image, 0},
      {ManifestPieceBase, 0, ManifestRequest::Image, 0},
      {4096, ManifestDiscoveryCount, ManifestRequest::Image, 0},
  };
  for (const Case& c : cases) {
    uint64_t offset = 0;
    EXPECT_EQ(classifyDataRequest(c.position, c.count, &offset), c.expected) << c.position << " " << c.count;
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(ManifestMessages, PiecesAreCutAtTheManifestsEnd) {
  // The columns are offset, count, manifest length and expected length. From offset 300 of 330
  // only 30 of the 100 bytes remain. At or past the end the answer is 0, where an unsigned 330 -
  // 400 would wrap to a huge length.
  const uint32_t cases[][4] = {{0, 100, 330, 100}, {300, 100, 330, 30}, {330, 1, 330, 0}, {400, 5, 330, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(manifestPieceLength(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[1];
  }
}

}  // namespace
}  // namespace brantis
