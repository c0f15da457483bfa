#include "client/media_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "protocol/manifest_messages.h"

namespace brantis {
namespace {

constexpr uint64_t Block = ManifestWireBlockSize;

// Stands for a file system that refuses O_DIRECT, as tmpfs does on older systems.
int refuseDirect(const char* path, int flags) {
  if ((flags & O_DIRECT) != 0) {
    errno = EINVAL;
    return -1;
  }
  return MediaCheck::systemOpen(path, flags);
}

// An image in a file on disk, its block digests, and bytes of the file changed behind them.
class MediaCheckTest : public ::testing::Test {
 protected:
  void make(uint64_t size) {
    // Random bytes: every block differs from every other, so no block can pass for another.
    std::mt19937 generator(static_cast<uint32_t>(size));
    image.resize(size);
    std::generate(image.begin(), image.end(), [&generator] { return static_cast<uint8_t>(generator()); });
    digests.clear();
    for (uint64_t at = 0; at < size; at += Block) {
      digests.emplace_back();
      ASSERT_TRUE(sha256Of(image.data() + at, std::min(Block, size - at), &digests.back()));
    }
    char pattern[] = "/var/tmp/brantis-media-XXXXXX";
    const int descriptor = mkstemp(pattern);
    ASSERT_GE(descriptor, 0);
    path = pattern;
    ASSERT_EQ(pwrite(descriptor, image.data(), size, 0), static_cast<ssize_t>(size));
    close(descriptor);
  }

  void TearDown() override {
    if (!path.empty()) {
      unlink(path.c_str());
    }
  }

  void flip(uint64_t position) {
    const int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    const uint8_t byte = static_cast<uint8_t>(image[position] ^ 0x01);
    ASSERT_EQ(pwrite(descriptor, &byte, 1, static_cast<off_t>(position)), 1);
    close(descriptor);
  }

  // The blocks the readers found different.
  std::vector<uint64_t> differing(MediaCheck& media, uint32_t threads) {
    EXPECT_EQ(media.flush(), 0);
    EXPECT_TRUE(media.start(threads));
    EXPECT_EQ(media.wait(), 0);
    EXPECT_FALSE(media.running());
    EXPECT_EQ(media.blocksRead(), media.blockCount());
    std::vector<uint64_t> blocks;
    for (uint64_t block = 0; block < media.blockCount(); ++block) {
      if (media.differs(block)) {
        blocks.push_back(block);
      }
    }
    return blocks;
  }

  std::vector<uint8_t> image;
  std::vector<Sha256> digests;
  std::string path;
};

TEST_F(MediaCheckTest, ReadsEveryBlockBackAndNamesTheOnesThatDiffer) {
  struct {
    const char* name;
    uint64_t size;
    uint32_t threads;
    MediaCheck::OpenCall openCall;
    bool refused;  // the open with O_DIRECT fails
  } cases[] = {
      {"sizes off the alignment, past the cache", 3 * Block + 1000, 4, MediaCheck::systemOpen, false},
      {"less than one unit", 100, 2, MediaCheck::systemOpen, false},
      {"whole blocks, one reader", 2 * Block, 1, MediaCheck::systemOpen, false},
      {"O_DIRECT refused: through the dropped cache", 3 * Block + 1000, 3, refuseDirect, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.size);
    MediaCheck media;
    ASSERT_EQ(media.open(path.c_str(), c.size, digests.data(), c.openCall), 0);
    if (c.refused) {
      EXPECT_FALSE(media.bypassesCache());
    }
    EXPECT_TRUE(differing(media, c.threads).empty());

    // The first and the last byte of the image: the last block's cut is checked too.
    flip(0);
    flip(c.size - 1);
    const uint64_t last = digests.size() - 1;
    const std::vector<uint64_t> changed =
        last == 0 ? std::vector<uint64_t>{0} : std::vector<uint64_t>{0, last};
    EXPECT_EQ(differing(media, c.threads), changed);

    // Mended, the block reads back right once flushed.
    const int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(pwrite(descriptor, image.data(), c.size, 0), static_cast<ssize_t>(c.size));
    close(descriptor);
    ASSERT_EQ(media.flush(), 0);
    bool matches = false;
    ASSERT_EQ(media.checkBlock(last, &matches), 0);
    EXPECT_TRUE(matches);
    EXPECT_FALSE(media.differs(last));
    unlink(path.c_str());
    path.clear();
  }
}

TEST_F(MediaCheckTest, ATargetShorterThanTheImageOrMissingIsAnError) {
  make(2 * Block);
  MediaCheck shorter;
  ASSERT_EQ(shorter.open(path.c_str(), 2 * Block + 1, digests.data()), 0);
  ASSERT_TRUE(shorter.start(2));
  EXPECT_EQ(shorter.wait(), EIO);

  MediaCheck missing;
  EXPECT_EQ(missing.open("/nonexistent/target", Block, digests.data()), ENOENT);
}

}  // namespace
}  // namespace brantis
