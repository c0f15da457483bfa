/*
 * Runs the background task that gives a session its image manifest, and compares what it publishes
 * with a manifest worked out independently from the same bytes. A case writes an image, names it
 * in the file set, gives the task a state folder, starts it and waits for its end before reading
 * the summary, the capabilities or the records. Other cases look at the states around that path:
 * before a start, after a failed start, switched off, and stopped midway. One case asks for the
 * digest directly, with no task started.
 */
#include "multicast/manifest_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "manifest_test_support.h"
#include "multicast/image_file_set.h"
#include "platform/clock.h"

namespace brantis {
namespace {

// Widens char by char, which is right for ASCII paths such as those of the test folder.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class ManifestTaskTest : public ::testing::Test {
 protected:
  // The Access object lives until the function returns, so it is gone before a test hands the same
  // set to the task.
  void name(const std::string& first) {
    const ImageFileSet::Access hold(files);
    ASSERT_EQ(files.setFileName(wide(first).c_str()), Result::Success);
    files.scan();
  }

  // Bounded: the task ends by itself, well within the wait.
  bool waitForTheTask(ManifestTask& task) {
    // At most 3000 sleeps of 10 ms, about 30 seconds. The state is read once more after the loop,
    // so a task that ends during the last sleep still counts as finished.
    for (int i = 0; i < 3000 && task.isRunning(); ++i) {
      sleepMilliseconds(10);
    }
    return !task.isRunning();
  }

  ManifestFolder folder;
  ImageFileSet files;
};

TEST_F(ManifestTaskTest, PublishesTheDigestAndReadsItFromTheCacheNextTime) {
  // The stream is 2 MiB + 20 bytes long: one block of data, one block wholly inside the hole, and
  // a last block of 3 zeros and 17 data bytes. That gives three blocks, of which one is zeros.
  const std::vector<std::string> paths = folder.writeImage(
      "image", {{{PieceKind::Data, MiB}, {PieceKind::Hole, MiB + 3}}, {{PieceKind::Data, 17}}});
  const ExpectedManifest expected = expectedManifestOf(folder.stream());
  name(paths[0]);
  const std::string cache = folder.path("state");
  // Each round has a new task, so the second has no manifest in memory and can only get it from
  // the state folder that the first round filled.
  for (const bool cached : {false, true}) {
    ManifestTask task;
    ASSERT_TRUE(task.setStateFolder(cache.c_str()));
    EXPECT_FALSE(task.summary().known);
    ASSERT_TRUE(task.start(files));
    ASSERT_TRUE(waitForTheTask(task));
    const ManifestSummary summary = task.summary();
    ASSERT_TRUE(summary.known);
    EXPECT_EQ(summary.fromCache, cached);
    EXPECT_EQ(summary.blocks, 3u);
    EXPECT_EQ(summary.zeroBlocks, 1u);
    EXPECT_EQ(memcmp(summary.digest.bytes, expected.image.bytes, Sha256::Size), 0);
  }
}

TEST_F(ManifestTaskTest, TellsTheControlConnectionItsStateAndRecords) {
  // The hole is 1 MiB long but starts 5 bytes into the second block, so it fills no block: the
  // second holds 5 data bytes first, and the last has 5 zeros followed by 9 data bytes. No record
  // may be marked as zeros.
  const std::vector<std::string> paths = folder.writeImage(
      "image", {{{PieceKind::Data, MiB + 5}, {PieceKind::Hole, MiB}}, {{PieceKind::Data, 9}}});
  const ExpectedManifest expected = expectedManifestOf(folder.stream());
  name(paths[0]);
  ManifestTask task;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  EXPECT_EQ(task.capabilities().state, ManifestState::Unavailable);
  uint8_t none[ManifestRecordSize];
  // Before a start a request for records copies nothing, rather than failing or handing out unset
  // bytes.
  EXPECT_EQ(task.copyRecords(0, none, sizeof(none)), 0u);
  ASSERT_TRUE(task.start(files));
  ASSERT_TRUE(waitForTheTask(task));
  const ManifestCapabilities capabilities = task.capabilities();
  ASSERT_EQ(capabilities.state, ManifestState::Ready);
  EXPECT_EQ(capabilities.imageSize, 2 * MiB + 14);
  ASSERT_EQ(capabilities.blockCount, expected.blocks.size());
  EXPECT_EQ(memcmp(capabilities.imageDigest, expected.image.bytes, Sha256::Size), 0);

  // Pieces that start and end inside records read back as the records in order.
  const uint64_t total = manifestWireLength(capabilities.blockCount);
  std::vector<uint8_t> wire;
  // The bound goes 10 past the total, so exactly one request starts at or beyond the end and must
  // copy 0 bytes. The last request inside the range may be shorter than 10.
  for (uint64_t offset = 0; offset < total + 10; offset += 10) {
    uint8_t piece[10];
    const uint32_t copied = task.copyRecords(offset, piece, sizeof(piece));
    EXPECT_EQ(copied, offset < total ? std::min<uint64_t>(10, total - offset) : 0u);
    wire.insert(wire.end(), piece, piece + copied);
  }
  ASSERT_EQ(wire.size(), total);
  for (uint64_t block = 0; block < capabilities.blockCount; ++block) {
    uint8_t digest[ManifestDigestSize];
    bool zeros = false;
    ASSERT_TRUE(readManifestRecord(wire.data() + block * ManifestRecordSize, digest, &zeros));
    EXPECT_EQ(zeros, expected.zeros[block] != 0) << block;
    EXPECT_EQ(memcmp(digest, expected.blocks[block].bytes, Sha256::Size), 0) << block;
  }
}

// A start forgets the manifest of the session before: until the new one is had, nothing of the
// earlier image is served (a client would hold blocks the earlier image had as zeros).
TEST_F(ManifestTaskTest, AStartForgetsTheManifestOfTheSessionBefore) {
  // An image of nothing but holes: its two blocks are zeros, the records that would do harm if
  // they outlived the session.
  const std::vector<std::string> first = folder.writeImage("first", {{{PieceKind::Hole, 2 * MiB}}});
  name(first[0]);
  ManifestTask task;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  ASSERT_TRUE(task.start(files));
  ASSERT_TRUE(waitForTheTask(task));
  ASSERT_EQ(task.capabilities().state, ManifestState::Ready);

  // The next session's image cannot be read: no manifest comes of it.
  const std::vector<std::string> second =
      folder.writeImage("second", {{{PieceKind::Data, 2 * MiB}}, {{PieceKind::Data, 10}}});
  name(second[0]);
  // Removed after name() has scanned the set, so the loss comes between the scan and the start.
  unlink(second[1].c_str());
  // The failure is returned by start itself, so there is no task to wait for before the checks
  // below.
  EXPECT_FALSE(task.start(files));
  EXPECT_EQ(task.capabilities().state, ManifestState::Unavailable);
  EXPECT_FALSE(task.summary().known);
  uint8_t record[ManifestRecordSize];
  EXPECT_EQ(task.copyRecords(0, record, sizeof(record)), 0u);
}

TEST_F(ManifestTaskTest, AnUnreadableFileLeavesNoManifest) {
  const std::vector<std::string> paths =
      folder.writeImage("image", {{{PieceKind::Data, 10}}, {{PieceKind::Data, 10}}});
  name(paths[0]);
  unlink(paths[1].c_str());
  ManifestTask task;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  EXPECT_FALSE(task.start(files));
  // A failed start must leave no task running behind it.
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.summary().known);
}

// Before a session the set is named but not scanned: the digest is still the whole image's,
// continuation files and all, and a set without its first file has none.
TEST_F(ManifestTaskTest, TheDigestHadBeforeASessionIsTheWholeImages) {
  // The first file ends one byte into the second block, so that block takes the rest of its bytes
  // from the second file. A digest made from the first file alone, or file by file, would not
  // match.
  const std::vector<std::string> paths =
      folder.writeImage("image", {{{PieceKind::Data, MiB + 1}}, {{PieceKind::Data, 2 * MiB}}});
  const ExpectedManifest expected = expectedManifestOf(folder.stream());
  {
    // Only the name is set, without the scan that name() adds. The inner scope ends the Access
    // before digestHere is given the set.
    const ImageFileSet::Access image(files);
    ASSERT_EQ(image->setFileName(wide(paths[0]).c_str()), Result::Success);
  }
  ManifestTask task;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  Sha256 digest{};
  char line[512];
  // The result is ready on return, with no start or wait. The text in line is printed if a check
  // fails.
  ASSERT_TRUE(task.digestHere(files, nullptr, nullptr, &digest, line, sizeof line)) << line;
  EXPECT_EQ(memcmp(digest.bytes, expected.image.bytes, Sha256::Size), 0) << line;
  // The set must not be left open by the digest, since no session has begun.
  EXPECT_FALSE(files.isOpen());

  ImageFileSet missing;
  {
    const ImageFileSet::Access image(missing);
    // Naming a file that doesn't exist succeeds; its absence shows only when the digest is asked
    // for.
    ASSERT_EQ(image->setFileName(wide(folder.path("absent.zev")).c_str()), Result::Success);
  }
  EXPECT_FALSE(task.digestHere(missing, nullptr, nullptr, &digest, line, sizeof line));
  EXPECT_STREQ(line, "Image manifest not computed: the image's first file is not there");
}

// Off, a start starts nothing: the session has no manifest to offer.
TEST_F(ManifestTaskTest, OffItComputesNothing) {
  const std::vector<std::string> paths = folder.writeImage("image", {{{PieceKind::Data, MiB}}});
  name(paths[0]);
  ManifestTask task;
  // Set before the first start, which is where it takes effect in this case.
  task.enabled = false;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  for (int start = 0; start < 2; ++start) {
    // Being off is not an error, so start still returns true. The second round checks that a
    // repeated start changes nothing.
    EXPECT_TRUE(task.start(files));
    EXPECT_FALSE(task.isRunning());
    EXPECT_FALSE(task.summary().known);
    EXPECT_EQ(task.capabilities().state, ManifestState::Unavailable);
  }
  // The state folder was set but must not have been created, as nothing was there to store.
  EXPECT_EQ(access(folder.path("state").c_str(), F_OK), -1);
}

TEST_F(ManifestTaskTest, AStopEndsTheComputationWithNothingPublished) {
  // Must come before writeImage, which would otherwise grow the in-memory stream by the image's
  // full length of 2^40 bytes. The file itself is sparse: its length is set without writing data.
  folder.keepStream = false;
  const std::vector<std::string> paths = folder.writeImage("image", {{{PieceKind::Hole, MiB * MiB}}});
  name(paths[0]);
  ManifestTask task;
  ASSERT_TRUE(task.setStateFolder(folder.path("state").c_str()));
  ASSERT_TRUE(task.start(files));
  // A terabyte of holes takes far longer than these looks.
  const ManifestCapabilities computing = task.capabilities();
  EXPECT_EQ(computing.state, ManifestState::Computing);
  EXPECT_EQ(computing.imageSize, MiB * MiB);
  // 2^40 bytes in blocks of 2^20 make 2^20 blocks, the same number as MiB.
  EXPECT_EQ(computing.blockCount, MiB);
  // The task is still counting, so only the upper bound can be checked.
  EXPECT_LE(computing.blocksDone, computing.blockCount);
  task.stop();
  // Checked without a wait: stop may return only once the task has ended.
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.summary().known);
  EXPECT_EQ(task.capabilities().state, ManifestState::Unavailable);
}

}  // namespace
}  // namespace brantis
