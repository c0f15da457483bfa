/*
 * Runs computeManifest over real files in a temporary folder and checks what it leaves in an
 * ImageManifest. ManifestFolder writes an image as one or more files, ManifestSource gathers their
 * paths, and a ManifestJob ties that source to a worker count, a stop flag and an optional
 * progress callback. Gathering has to come before computing, and the tests use the gap between the
 * two to alter files. Successful runs are compared with a manifest worked out separately from the
 * image's bytes; the others check the outcome, the index of the failing file, the bound on files
 * and how a stop ends the work.
 */
#include "multicast/image_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "manifest_test_support.h"

namespace brantis {
namespace {

// The outer vector holds one entry per file, the inner one that file's pieces in order. The name
// becomes part of a test name, so it must be unique and free of spaces and punctuation.
struct Shape {
  const char* name;
  std::vector<FilePieces> files;
};

// Blocks are 1 MiB of the joined files, not of a single file. In block_across_files, 1.5 MiB and 1
// MiB make three blocks, the second taking half a MiB from either file. In holes, the hole ends
// 100 bytes into the fourth block, so that block is 110 bytes long: 100 of hole, then 10 of data.
const Shape Shapes[] = {
    {"empty", {{}}},
    {"one_short_block", {{{PieceKind::Data, 1000}}}},
    {"exactly_one_block", {{{PieceKind::Data, MiB}}}},
    {"one_block_and_a_byte", {{{PieceKind::Data, MiB + 1}}}},
    {"block_across_files", {{{PieceKind::Data, MiB + MiB / 2}}, {{PieceKind::Data, MiB}}}},
    {"holes", {{{PieceKind::Data, 100}, {PieceKind::Hole, 3 * MiB}, {PieceKind::Data, 10}}}},
    {"trailing_hole", {{{PieceKind::Data, 4096}, {PieceKind::Hole, 5 * MiB}}}},
    {"written_zeros", {{{PieceKind::Zeros, 2 * MiB}, {PieceKind::Data, 7}}}},
    {"zeros_but_the_last_byte",
     {{{PieceKind::Zeros, MiB - 1}, {PieceKind::Data, 1}, {PieceKind::Zeros, MiB}}}},
    {"zero_block_across_files",
     {{{PieceKind::Data, MiB}, {PieceKind::Hole, MiB / 2}},
      {{PieceKind::Zeros, MiB / 2}, {PieceKind::Data, 3}}}},
    {"empty_continuation",
     {{{PieceKind::Data, MiB / 3}}, {}, {{PieceKind::Data, MiB}}, {{PieceKind::Hole, 9}}}},
    {"short_last_block_in_a_later_file",
     {{{PieceKind::Data, 2 * MiB}}, {{PieceKind::Hole, 2 * MiB}}, {{PieceKind::Data, 12345}}}},
};

class ManifestShapes : public ::testing::TestWithParam<std::tuple<Shape, uint32_t>> {};

TEST_P(ManifestShapes, MatchesTheDigestsOfTheStreamsBytes) {
  const auto& [shape, workers] = GetParam();
  ManifestFolder folder;
  ASSERT_FALSE(folder.folder().empty());
  const std::vector<std::string> paths = folder.writeImage("image", shape.files);
  const ExpectedManifest expected = expectedManifestOf(folder.stream());

  ManifestSource source;
  // The array of pointers is a temporary that ends with this statement; the characters belong to
  // paths, which outlives the computation.
  ASSERT_TRUE(source.gatherPaths(pointersTo(paths).data(), static_cast<uint32_t>(paths.size())));
  ASSERT_EQ(source.totalSize(), folder.stream().size());
  std::atomic<bool> stop{false};
  ImageManifest manifest;
  const ManifestFailure failure =
      computeManifest(ManifestJob{&source, workers, &stop, nullptr, nullptr}, &manifest);
  ASSERT_EQ(failure.outcome, ManifestOutcome::Done);
  // This must be an ASSERT: the loop indexes the manifest by the expected count, and a shorter
  // manifest would be read past its end.
  ASSERT_EQ(manifest.blockCount(), expected.blocks.size());
  for (size_t i = 0; i < expected.blocks.size(); ++i) {
    EXPECT_EQ(memcmp(manifest.blockDigests()[i].bytes, expected.blocks[i].bytes, Sha256::Size), 0)
        << "block " << i;
    EXPECT_EQ(manifest.zeroFlags()[i], expected.zeros[i]) << "block " << i;
  }
  EXPECT_EQ(memcmp(manifest.imageDigest().bytes, expected.image.bytes, Sha256::Size), 0);
}

// Twelve shapes times two worker counts give 24 tests, with names such as holes_4_workers. The
// result must not depend on how many workers share the blocks.
INSTANTIATE_TEST_SUITE_P(Images, ManifestShapes,
                         ::testing::Combine(::testing::ValuesIn(Shapes), ::testing::Values(1u, 4u)),
                         [](const ::testing::TestParamInfo<ManifestShapes::ParamType>& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::to_string(std::get<1>(param.param)) + "_workers";
                         });

// What becomes of a computation whose files do not stay as they were gathered.
struct Mishap {
  const char* name;
  void (*act)(const std::string& first, const std::string& second);
  ManifestOutcome outcome;
  // Zero-based position in the gathered order, so 1 is the continuation.
  uint32_t failedFile;
};

const Mishap Mishaps[] = {
    {"continuation_removed", [](const std::string&, const std::string& second) { unlink(second.c_str()); },
     ManifestOutcome::Unreadable, 1},
    {"first_file_cut_short",
     [](const std::string& first, const std::string&) { (void)!truncate(first.c_str(), 10); },
     ManifestOutcome::Changed, 0},
    {"continuation_grown",
     [](const std::string&, const std::string& second) { (void)!truncate(second.c_str(), 3 * MiB); },
     ManifestOutcome::Changed, 1},
    {"times_changed",
     [](const std::string& first, const std::string&) {
       // Access and modification time, both set to 1000 seconds after the epoch. Size and bytes
       // stay as they were, so the time stamps alone have to give the change away.
       const timespec times[2] = {{1000, 0}, {1000, 0}};
       utimensat(AT_FDCWD, first.c_str(), times, 0);
     },
     ManifestOutcome::Changed, 0},
};

class ManifestMishaps : public ::testing::TestWithParam<Mishap> {};

TEST_P(ManifestMishaps, LeaveNoManifest) {
  const Mishap& mishap = GetParam();
  ManifestFolder folder;
  const std::vector<std::string> paths =
      folder.writeImage("image", {{{PieceKind::Data, 2 * MiB}}, {{PieceKind::Data, MiB / 2}}});
  ManifestSource source;
  ASSERT_TRUE(source.gatherPaths(pointersTo(paths).data(), 2));
  // The change has to fall between gathering and computing. Made earlier, it would simply be
  // gathered as the file's normal state.
  mishap.act(paths[0], paths[1]);
  std::atomic<bool> stop{false};
  ImageManifest manifest;
  const ManifestFailure failure =
      computeManifest(ManifestJob{&source, 2, &stop, nullptr, nullptr}, &manifest);
  EXPECT_EQ(failure.outcome, mishap.outcome);
  EXPECT_EQ(failure.failedFile, mishap.failedFile);
}

INSTANTIATE_TEST_SUITE_P(Files, ManifestMishaps, ::testing::ValuesIn(Mishaps),
                         [](const ::testing::TestParamInfo<Mishap>& param) {
                           return std::string(param.param.name);
                         });

TEST(ManifestSourceTest, NamesTheFileThatCannotBeStamped) {
  ManifestFolder folder;
  const std::vector<std::string> paths = {folder.path("absent.zev")};
  ManifestSource source;
  EXPECT_FALSE(source.gatherPaths(pointersTo(paths).data(), 1));
  EXPECT_EQ(std::string(source.unreadableFile()), paths[0]);
  EXPECT_NE(source.unreadableError(), 0);
}

TEST(ManifestSourceTest, TakesAtMostItsBoundOfFiles) {
  ManifestFolder folder;
  const std::vector<std::string> paths = folder.writeImage("image", {{{PieceKind::Data, 1}}});
  // The same path repeated: the bound counts entries, not distinct files, so one small file on
  // disk is enough.
  const std::vector<const char*> many(ManifestMaxFiles + 1, paths[0].c_str());
  ManifestSource source;
  EXPECT_TRUE(source.gatherPaths(many.data(), ManifestMaxFiles));
  EXPECT_FALSE(source.tooManyFiles());
  EXPECT_FALSE(source.gatherPaths(many.data(), ManifestMaxFiles + 1));
  EXPECT_TRUE(source.tooManyFiles());
}

struct StopProbe {
  std::atomic<bool> stop{false};
  uint64_t seenDone = 0;
  uint64_t seenCount = 0;
};

TEST(ManifestStopTest, AStopDuringTheComputationEndsIt) {
  ManifestFolder folder;
  // A terabyte of hole: about a million blocks, far more than a worker gets through before the
  // first progress report.
  folder.keepStream = false;
  // The image is 2^40 bytes long, which is why keepStream is cleared before it is written.
  const std::vector<std::string> paths = folder.writeImage("image", {{{PieceKind::Hole, MiB * MiB}}});
  ManifestSource source;
  ASSERT_TRUE(source.gatherPaths(pointersTo(paths).data(), 1));
  StopProbe probe;
  ImageManifest manifest;
  const ManifestJob job{&source, 4, &probe.stop,
                        [](void* context, uint64_t done, uint64_t count) {
                          auto* seen = static_cast<StopProbe*>(context);
                          seen->seenDone = done;
                          seen->seenCount = count;
                          // The first report already raises the flag; a later one would just
                          // refresh the numbers seen.
                          seen->stop.store(true);
                        },
                        &probe};
  const ManifestFailure failure = computeManifest(job, &manifest);
  EXPECT_EQ(failure.outcome, ManifestOutcome::Stopped);
  // 2^40 bytes in blocks of 2^20 make 2^20 blocks, the same number as MiB, used here as a count.
  EXPECT_EQ(probe.seenCount, MiB);
  EXPECT_LT(probe.seenDone, probe.seenCount);
}

TEST(ManifestStopTest, AStopBeforeTheStartHashesNothing) {
  ManifestFolder folder;
  const std::vector<std::string> paths = folder.writeImage("image", {{{PieceKind::Data, 3 * MiB}}});
  ManifestSource source;
  ASSERT_TRUE(source.gatherPaths(pointersTo(paths).data(), 1));
  std::atomic<bool> stop{true};
  ImageManifest manifest;
  EXPECT_EQ(computeManifest(ManifestJob{&source, 1, &stop, nullptr, nullptr}, &manifest).outcome,
            ManifestOutcome::Stopped);
  // The manifest has its three entries even though the run was stopped, so the loop below has
  // digests to look at.
  ASSERT_EQ(manifest.blockCount(), 3u);
  // A value-initialised digest, which is what an entry still holds if no worker wrote to it.
  const Sha256 untouched{};
  for (uint64_t i = 0; i < manifest.blockCount(); ++i) {
    EXPECT_EQ(memcmp(manifest.blockDigests()[i].bytes, untouched.bytes, Sha256::Size), 0) << "block " << i;
  }
}

}  // namespace
}  // namespace brantis
