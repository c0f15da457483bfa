// TARGET as a regular file for a restore: how each fill leaves the file's old bytes (sized
// over them, emptied into holes, kept and refused when too small), and the bytes made zero
// reading back as zeros from a hole.
#include "client/image_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../console/scratch_folder.h"

namespace brantis {
namespace {

// Runs ImageTarget in restore mode on real files in a scratch folder and judges it by what the
// file system shows afterwards: size, contents and allocated room. The calls follow the order
// open, then fitToImage or makeZero where the test needs it, then finish, and the final contents
// are read once the target is gone. Old files are filled with 0xA5, so a byte that reads as 0
// cannot be a leftover.
constexpr uint64_t MiB = 1u << 20;

// A file that cannot be opened reads as empty, so callers check the size before they index the
// result.
std::vector<uint8_t> contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, uint64_t size, uint8_t byte) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> bytes(size, static_cast<char>(byte));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t allocatedBytes(const std::string& path) {
  struct stat status;
  // The st_blocks field counts units of 512 bytes whatever the file system's block size. Holes are
  // not counted, which is how a sparse file is told from one full of written zeros.
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
}

TEST(ImageTarget, EachFillLeavesTheOldBytesAsItSays) {
  struct Case {
    const char* name;
    TargetFill fill;
    uint64_t oldSize;  // 0: no file before
    uint64_t imageSize;
    TargetProblem problem;
    // Taken before fitToImage: a kept file of 4 MiB is still 4 MiB here and shrinks to the image's
    // 2 MiB only when fitted.
    uint64_t sizeAfterOpen;
    bool oldBytesKept;  // the first byte still the old one
  };
  const Case cases[] = {
      {"overwrite sizes the file over its old bytes", TargetFill::Overwrite, 4 * MiB, 2 * MiB,
       TargetProblem::None, 2 * MiB, true},
      {"sparse empties it into holes", TargetFill::Sparse, 4 * MiB, 2 * MiB, TargetProblem::None, 2 * MiB,
       false},
      {"sparse creates a missing file", TargetFill::Sparse, 0, 2 * MiB, TargetProblem::None, 2 * MiB, false},
      {"keep leaves a larger file until it is fitted", TargetFill::Keep, 4 * MiB, 2 * MiB,
       TargetProblem::None, 4 * MiB, true},
      {"keep refuses a smaller file and leaves it", TargetFill::Keep, MiB, 2 * MiB, TargetProblem::TooSmall,
       MiB, true},
  };
  ScratchFolder scratch("brantis-target");
  ASSERT_TRUE(scratch.made());
  const std::string path = scratch.path("target.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left behind, so a case with oldSize 0 really starts without a
    // file.
    unlink(path.c_str());
    if (c.oldSize != 0) {
      writeFile(path, c.oldSize, 0xA5);
    }
    {
      ImageTarget target;
      TargetProblem problem = TargetProblem::None;
      // A file that is too small still gives 0 here; the refusal is told through problem, while
      // the return value carries system errors such as ENOENT.
      ASSERT_EQ(target.open(path.c_str(), TargetMode::Restore, c.imageSize, &problem, c.fill), 0);
      EXPECT_EQ(problem, c.problem);
      EXPECT_EQ(contentsOf(path).size(), c.sizeAfterOpen);
      if (c.fill == TargetFill::Sparse) {
        EXPECT_EQ(allocatedBytes(path), 0u);
      }
      // A refused target is not fitted, and its file must come out with its old size and bytes.
      if (problem == TargetProblem::None) {
        ASSERT_EQ(target.fitToImage(), 0);
      }
      EXPECT_EQ(target.finish(), 0);
    }
    const std::vector<uint8_t> after = contentsOf(path);
    EXPECT_EQ(after.size(), c.problem == TargetProblem::None ? c.imageSize : c.oldSize);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], c.oldBytesKept ? 0xA5 : 0);
  }
}

TEST(ImageTarget, AKeptFileIsNotCreated) {
  ScratchFolder scratch("brantis-target");
  ASSERT_TRUE(scratch.made());
  const std::string path = scratch.path("missing.img");
  ImageTarget target;
  TargetProblem problem = TargetProblem::None;
  EXPECT_EQ(target.open(path.c_str(), TargetMode::Restore, MiB, &problem, TargetFill::Keep), ENOENT);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(ImageTarget, BytesMadeZeroReadAsZerosAndTakeNoRoom) {
  ScratchFolder scratch("brantis-target");
  ASSERT_TRUE(scratch.made());
  const std::string path = scratch.path("zeroed.img");
  writeFile(path, 3 * MiB + 100, 0xA5);
  {
    ImageTarget target;
    TargetProblem problem = TargetProblem::None;
    ASSERT_EQ(target.open(path.c_str(), TargetMode::Restore, 3 * MiB + 100, &problem, TargetFill::Keep), 0);
    bool local = true;
    ASSERT_EQ(target.makeZero(MiB, 2 * MiB, &local), 0);
    // The end is exclusive, and this range is the 100-byte tail, shorter than a block, so zeroing
    // must also work on a part of one.
    ASSERT_EQ(target.makeZero(3 * MiB, 3 * MiB + 100, &local), 0);
    EXPECT_EQ(target.finish(), 0);
  }
  const std::vector<uint8_t> after = contentsOf(path);
  ASSERT_EQ(after.size(), 3 * MiB + 100);
  // Looks at one byte in every 4096. Since 3 MiB is a multiple of 4096, the last one looked at is
  // the first byte of the tail.
  for (uint64_t at = 0; at < after.size(); at += 4096) {
    const bool zeroed = (at >= MiB && at < 2 * MiB) || at >= 3 * MiB;
    ASSERT_EQ(after[at], zeroed ? 0 : 0xA5) << "at " << at;
  }
  // The old bytes left are [0, 1 MiB) and [2 MiB, 3 MiB), 2 MiB in all; the 8192 leaves room for a
  // block holding the tail and a little more.
  EXPECT_LE(allocatedBytes(path), 2 * MiB + 8192);
}

}  // namespace
}  // namespace brantis
