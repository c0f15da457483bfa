/*
 * Stores pieces of a small image in a real temporary file, tells a BlockVerifier about each piece
 * and checks which blocks still count as unchecked. The digests are computed from the image in
 * memory, so they describe what the file ought to hold, whatever a test writes to it. The order is
 * fixed: make the image and file, start the verifier on the digests, store, drain, then ask for
 * the unchecked blocks.
 */
#include "client/block_verifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace brantis {
namespace {

constexpr uint64_t Block = ManifestWireBlockSize;

// An image of the given size in a temporary file, its block digests, and a verifier on both.
class BlockVerifierTest : public ::testing::Test {
 protected:
  void make(uint64_t size) {
    image.resize(size);
    for (uint64_t i = 0; i < size; ++i) {
      // The i / 4093 term moves the sequence on by one every 4093 bytes, so the image is not one
      // 256-byte pattern repeated throughout.
      image[i] = static_cast<uint8_t>((i * 131 + i / 4093) & 0xFF);
    }
    digests.assign(manifestBlocksOf(size), Sha256{});
    for (uint64_t block = 0; block < digests.size(); ++block) {
      // The last block may be short: with a size of 2 * Block + 1000, block 2 gets 1000 bytes.
      const uint64_t length = size - block * Block < Block ? size - block * Block : Block;
      ASSERT_TRUE(sha256Of(image.data() + block * Block, length, &digests[block]));
    }
    char pattern[] = "/tmp/brantis-verify-XXXXXX";
    descriptor = mkstemp(pattern);
    ASSERT_GE(descriptor, 0);
    // The file lives on through the descriptor alone, so closing that removes it, even after a
    // failed assertion.
    unlink(pattern);
    ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(size)), 0);
  }

  void TearDown() override {
    if (descriptor >= 0) {
      close(descriptor);
    }
  }

  // Writes [position, position + length) of the image, or of `bytes` when given, and tells the
  // verifier.
  void store(uint64_t position, uint64_t length, const uint8_t* bytes = nullptr) {
    const uint8_t* from = bytes != nullptr ? bytes : image.data() + position;
    ASSERT_EQ(pwrite(descriptor, from, length, static_cast<off_t>(position)), static_cast<ssize_t>(length));
    ASSERT_EQ(verifier.noteStored(descriptor, position, length), 0);
  }

  std::vector<uint64_t> unchecked() {
    EXPECT_EQ(verifier.drain(), 0);
    std::vector<uint64_t> blocks;
    uint64_t block = 0;
    // Going on from block + 1 keeps the walk from finding the same block twice.
    for (uint64_t from = 0; verifier.nextUnchecked(from, &block); from = block + 1) {
      blocks.push_back(block);
    }
    return blocks;
  }

  std::vector<uint8_t> image;
  std::vector<Sha256> digests;
  BlockVerifier verifier;
  int descriptor = -1;
};

TEST_F(BlockVerifierTest, ABlockIsCheckedOnceAllItsBytesAreInInAnyOrder) {
  make(2 * Block + 1000);
  ASSERT_TRUE(verifier.start(image.size(), digests.data(), NoBlock));
  EXPECT_EQ(unchecked(), (std::vector<uint64_t>{0, 1, 2}));
  // The middle block in three pieces, the last one first; one store across a block border.
  store(Block + 5000, Block - 5000);
  store(Block + 10, 4990);
  // Block 1 lacks only its first 10 bytes now, which is enough to keep it unchecked.
  EXPECT_EQ(unchecked(), (std::vector<uint64_t>{0, 1, 2}));
  store(2 * Block, 1000);
  EXPECT_EQ(unchecked(), (std::vector<uint64_t>{0, 1}));
  // Covers the last 100 bytes of block 0 and the first 10 of block 1, which completes block 1 and
  // leaves block 0 open.
  store(Block - 100, 110);
  EXPECT_EQ(unchecked(), (std::vector<uint64_t>{0}));
  store(0, Block - 100);
  EXPECT_TRUE(unchecked().empty());
  EXPECT_EQ(verifier.failedChecks(), 0u);
}

TEST_F(BlockVerifierTest, WrongBytesFailTheirBlockUntilItIsWrittenAgain) {
  struct Case {
    const char* name;
    uint64_t corruptBlock;  // flipped by the verifier itself, else the stored bytes are wrong
    uint64_t wrongAt;
  };
  const Case cases[] = {
      {"a byte stored wrong", NoBlock, Block + 77},
      {"the test's own damage", 1, Block},
      {"the short last block", NoBlock, 2 * Block + 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockVerifier fresh;
    make(2 * Block + 1000);
    ASSERT_TRUE(fresh.start(image.size(), digests.data(), c.corruptBlock));
    std::vector<uint8_t> bytes = image;
    if (c.corruptBlock == NoBlock) {
      bytes[c.wrongAt] ^= 0x10;
    }
    ASSERT_EQ(pwrite(descriptor, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fresh.noteStored(descriptor, 0, bytes.size()), 0);
    ASSERT_EQ(fresh.drain(), 0);
    // Where the verifier does the damage the stored bytes are right, and wrongAt only names the
    // expected block: Block / Block is 1.
    const uint64_t block = c.wrongAt / Block;
    uint64_t found = 0;
    ASSERT_TRUE(fresh.nextUnchecked(0, &found));
    EXPECT_EQ(found, block);
    EXPECT_FALSE(fresh.nextUnchecked(found + 1, &found));
    EXPECT_EQ(fresh.rearm(block), 1u);
    const uint64_t length = fresh.blockLength(block);
    ASSERT_EQ(pwrite(descriptor, image.data() + block * Block, length, static_cast<off_t>(block * Block)),
              static_cast<ssize_t>(length));
    ASSERT_EQ(fresh.noteStored(descriptor, block * Block, length), 0);
    ASSERT_EQ(fresh.drain(), 0);
    // The rewritten block passes even where the verifier did the damage, so it damages that block
    // only once.
    EXPECT_FALSE(fresh.nextUnchecked(0, &found));
    fresh.stop();
    close(descriptor);
    // make overwrites descriptor, so each round closes its own; -1 keeps TearDown from closing it
    // a second time.
    descriptor = -1;
  }
}

}  // namespace
}  // namespace brantis
