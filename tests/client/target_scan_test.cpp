/*
 * Checks scanTarget() by building an image in memory, writing a temporary file that departs from
 * it in known ways, and comparing the per-block result bytes with a hand-written list.
 * Target.make() turns a Layout into the image, its block digests and an open descriptor; the tests
 * hand these to the scan, which returns 0 or an errno value and leaves 1 for a matching block and
 * 0 for a differing one. ProgressLog stands in as the progress sink, with the log itself as the
 * context pointer. Further tests put a loop device, an endless device, a folder or an unusable
 * descriptor in the file's place.
 */
#include "client/target_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "protocol/manifest_messages.h"

namespace brantis {
namespace {

constexpr uint64_t Block = ManifestWireBlockSize;

// An image and a TARGET file made from it: some of the image's blocks hold only zeros, some of
// TARGET's blocks are left unwritten (holes where the file system keeps them), some bytes
// flipped, and TARGET cut or lengthened to its own size.
struct Layout {
  uint64_t imageSize;
  std::vector<uint64_t> zeroBlocks;
  // Block numbers make() skips when writing. Such a block reads as zeros, so it matches just where
  // the image holds zeros too, that is, where the number is also in zeroBlocks.
  std::vector<uint64_t> unwritten;
  // Byte offsets into the image, not block numbers. They must lie below imageSize, since make()
  // reads image[at], and below the final file size, or the write would lengthen the file again
  // after it was cut.
  std::vector<uint64_t> flips;
  int64_t targetSize;  // -1: the image's
};

// Owns the temporary file and its descriptor: the destructor closes the one and deletes the other.
// A test that closes the descriptor itself must set it back to -1.
struct Target {
  std::vector<uint8_t> image;
  std::vector<Sha256> digests;
  std::string path;
  int descriptor = -1;

  ~Target() {
    if (descriptor >= 0) {
      close(descriptor);
    }
    if (!path.empty()) {
      unlink(path.c_str());
    }
  }

  static bool contains(const std::vector<uint64_t>& list, uint64_t value) {
    for (const uint64_t item : list) {
      if (item == value) {
        return true;
      }
    }
    return false;
  }

  // Bytes the block covers in the image: Block, or what is left for the last one. With 4 * Block +
  // 1000 bytes, block 4 gives 1000. The block must start inside the image, or the unsigned
  // subtraction wraps.
  uint64_t lengthOf(uint64_t block) const {
    const uint64_t rest = image.size() - block * Block;
    return rest < Block ? rest : Block;
  }

  // Writes TARGET and opens it with `flags`.
  void make(const Layout& layout, int flags = O_RDONLY) {
    image.assign(layout.imageSize, 0);
    digests.assign(manifestBlocksOf(layout.imageSize), Sha256{});
    for (uint64_t block = 0; block < digests.size(); ++block) {
      // For a zero block the end equals the start, so the fill loop does not run and the zeros
      // from assign() stay. Its digest is still taken below, over those zeros.
      const uint64_t end =
          contains(layout.zeroBlocks, block) ? block * Block : block * Block + lengthOf(block);
      for (uint64_t i = block * Block; i < end; ++i) {
        // i * 131 alone repeats every 256 bytes, which would make blocks of a multiple of 256
        // bytes all alike and hide a scan that compared the wrong block. The slow i / 4093 term
        // breaks that repetition.
        image[i] = static_cast<uint8_t>((i * 131 + i / 4093 + 1) & 0xFF);
      }
      // A failing ASSERT_ here returns from make(), not from the test that called it; the test
      // goes on with descriptor still -1.
      ASSERT_TRUE(sha256Of(image.data() + block * Block, lengthOf(block), &digests[block]));
    }
    char pattern[] = "/tmp/brantis-scan-XXXXXX";
    const int writer = mkstemp(pattern);
    ASSERT_GE(writer, 0);
    // Set as soon as the file exists, so that the destructor deletes it even if a later step
    // fails.
    path = pattern;
    for (uint64_t block = 0; block < digests.size(); ++block) {
      if (!contains(layout.unwritten, block)) {
        const auto length = static_cast<ssize_t>(lengthOf(block));
        ASSERT_EQ(
            pwrite(writer, image.data() + block * Block, lengthOf(block), static_cast<off_t>(block * Block)),
            length);
      }
    }
    const int64_t size = layout.targetSize < 0 ? static_cast<int64_t>(layout.imageSize) : layout.targetSize;
    // Needed even at the image's own size: if the last block was left unwritten, the file so far
    // ends before it, and this extends it with a hole. It comes before the flips, which must land
    // in the file at its final size.
    ASSERT_EQ(ftruncate(writer, static_cast<off_t>(size)), 0);
    for (const uint64_t at : layout.flips) {
      // Flipping one bit always changes the byte; in a hole over image zeros it writes 0x40.
      const uint8_t flipped = static_cast<uint8_t>(image[at] ^ 0x40);
      ASSERT_EQ(pwrite(writer, &flipped, 1, static_cast<off_t>(at)), 1);
    }
    close(writer);
    descriptor = open(path.c_str(), flags);
    ASSERT_GE(descriptor, 0);
  }
};

// Every call the sink saw, and whether each came on the thread that called the scan.
struct ProgressLog {
  // Taken when the log is constructed, so the log must be made on the thread that will call
  // scanTarget(). record() takes no lock and relies on the reports coming from that thread.
  std::thread::id caller = std::this_thread::get_id();
  std::vector<uint64_t> done;
  // Starts at a value no case expects, so a sink that was never called shows up.
  uint64_t blockCount = ~uint64_t{0};
  bool allOnCaller = true;

  static void record(void* context, uint64_t blocksDone, uint64_t blockCount) {
    auto* log = static_cast<ProgressLog*>(context);
    log->done.push_back(blocksDone);
    log->blockCount = blockCount;
    log->allOnCaller = log->allOnCaller && std::this_thread::get_id() == log->caller;
  }
};

struct MatchCase {
  const char* name;
  Layout layout;
  std::vector<uint8_t> expected;
};

const uint64_t Tail = 1000;  // bytes of the short last block

// The expected list has one entry per image block, whatever the file's size. With Tail = 1000, a
// file of 4 * Block + 10 bytes holds 10 of the last block's 1000, so that block is 0; bytes beyond
// the image's end do not count against the last block.
const MatchCase MatchCases[] = {
    {"every block matches", {4 * Block + Tail, {}, {}, {}, -1}, {1, 1, 1, 1, 1}},
    {"a byte flipped in block 0", {4 * Block + Tail, {}, {}, {17}, -1}, {0, 1, 1, 1, 1}},
    {"a byte flipped in a middle block", {4 * Block + Tail, {}, {}, {2 * Block + 4095}, -1}, {1, 1, 0, 1, 1}},
    {"a byte flipped in the short last block",
     {4 * Block + Tail, {}, {}, {4 * Block + Tail - 1}, -1},
     {1, 1, 1, 1, 0}},
    {"the last block whole, its first byte flipped", {3 * Block, {}, {}, {2 * Block}, -1}, {1, 1, 0}},
    {"a file that ends inside the last block",
     {4 * Block + Tail, {}, {}, {}, 4 * Block + 10},
     {1, 1, 1, 1, 0}},
    {"a file that ends inside a middle block",
     {4 * Block + Tail, {}, {}, {}, 2 * Block + 1},
     {1, 1, 0, 0, 0}},
    {"an empty file", {2 * Block, {}, {}, {}, 0}, {0, 0}},
    {"a file longer than the image", {2 * Block + Tail, {}, {}, {}, 5 * Block}, {1, 1, 1}},
    {"holes where the image holds zeros", {4 * Block + Tail, {1, 4}, {1, 4}, {}, -1}, {1, 1, 1, 1, 1}},
    {"a hole where the image holds data", {4 * Block + Tail, {1}, {1, 2}, {}, -1}, {1, 1, 0, 1, 1}},
    {"written zeros where the image holds zeros", {3 * Block, {0, 2}, {}, {}, -1}, {1, 1, 1}},
    {"a byte written into a hole", {3 * Block, {1}, {1}, {Block + 9}, -1}, {1, 0, 1}},
    {"an image of a single short block", {Tail, {}, {}, {}, -1}, {1}},
    {"an empty image", {0, {}, {}, {}, -1}, {}},
};

TEST(TargetScan, TellsWhichBlocksMatch) {
  for (const MatchCase& test : MatchCases) {
    SCOPED_TRACE(test.name);
    Target target;
    target.make(test.layout);
    // One entry more than the scan may write, all set to 7. The extra one must still be 7
    // afterwards, and a block the scan skipped would show as 7 rather than 0 or 1.
    std::vector<uint8_t> matches(test.expected.size() + 1, 7);
    const std::atomic<bool> cancel{false};
    ProgressLog log;
    EXPECT_EQ(scanTarget(target.descriptor, test.layout.imageSize, target.digests.data(), 2, matches.data(),
                         ProgressLog::record, &log, &cancel),
              0);
    EXPECT_EQ(matches.back(), 7) << "written past the last block";
    matches.pop_back();
    EXPECT_EQ(matches, test.expected);
    // Holds for the empty image as well: at least one report must come, the last one saying 0 of 0
    // blocks.
    ASSERT_FALSE(log.done.empty());
    EXPECT_EQ(log.done.back(), test.expected.size());
    EXPECT_EQ(log.blockCount, test.expected.size());
  }
}

// Many blocks in every state, so that each of the threads gets chunks of several kinds.
Layout mixedLayout() {
  Layout layout{37 * Block + Tail, {3, 4, 5, 20, 21, 36}, {3, 4, 11, 20, 30}, {}, -1};
  for (const uint64_t block : {0, 7, 8, 15, 22, 29, 33, 37}) {
    // The remainder keeps the offset below Tail, so the flip also fits the short block 37: 37 *
    // 7919 = 293003 gives byte 3 of it.
    layout.flips.push_back(block * Block + (block * 7919) % Tail);
  }
  return layout;
}

TEST(TargetScan, AnyNumberOfThreadsGivesTheSameMatchesAndReportsOnTheCallersThread) {
  Target target;
  target.make(mixedLayout());
  const uint64_t count = target.digests.size();
  std::vector<uint8_t> expected(count, 1);
  // The flipped blocks plus 11 and 30, which are holes over image data. Holes 3, 4 and 20 lie over
  // zeros and still match.
  for (const uint64_t block : {0, 7, 8, 11, 15, 22, 29, 30, 33, 37}) {
    expected[block] = 0;
  }
  // The last count exceeds ScanMaxThreads and must be accepted with the same result, not refused.
  for (const uint32_t threads : {1u, 2u, 8u, ScanMaxThreads + 5}) {
    SCOPED_TRACE(threads);
    std::vector<uint8_t> matches(count, 7);
    ProgressLog log;
    EXPECT_EQ(scanTarget(target.descriptor, target.image.size(), target.digests.data(), threads,
                         matches.data(), ProgressLog::record, &log, nullptr),
              0);
    EXPECT_EQ(matches, expected);
    ASSERT_FALSE(log.done.empty());
    EXPECT_EQ(log.done.back(), count);
    EXPECT_EQ(log.blockCount, count);
    EXPECT_TRUE(log.allOnCaller);
    for (size_t i = 1; i < log.done.size(); ++i) {
      EXPECT_LE(log.done[i - 1], log.done[i]);
    }
  }
}

TEST(TargetScan, LeavesTheDescriptorsOffsetWhereItWas) {
  Target target;
  target.make(mixedLayout());
  // An arbitrary offset other than 0, so a scan that moved the shared file position, or rewound it
  // to the start, is noticed.
  ASSERT_EQ(lseek(target.descriptor, 12345, SEEK_SET), 12345);
  std::vector<uint8_t> matches(target.digests.size());
  ASSERT_EQ(scanTarget(target.descriptor, target.image.size(), target.digests.data(), 4, matches.data(),
                       nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(lseek(target.descriptor, 0, SEEK_CUR), 12345);
}

// A TARGET of holes only, open for writing alone: nothing is read, so nothing fails.
TEST(TargetScan, DoesNotReadAFilesHoles) {
  Target target;
  target.make({3 * Block + Tail, {0, 1, 2, 3}, {0, 1, 2, 3}, {}, -1}, O_WRONLY);
  const off_t data = lseek(target.descriptor, 0, SEEK_DATA);
  // SEEK_DATA fails with ENXIO when no data follows the offset, which proves the file is all hole.
  // Any other outcome means the scan might have to read, and reading a write-only descriptor fails
  // with EBADF.
  if (data >= 0 || errno != ENXIO) {
    GTEST_SKIP() << "this file system does not keep the holes";
  }
  std::vector<uint8_t> matches(target.digests.size());
  EXPECT_EQ(scanTarget(target.descriptor, target.image.size(), target.digests.data(), 2, matches.data(),
                       nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(matches, (std::vector<uint8_t>{1, 1, 1, 1}));
}

// A read-only loop device over the file, which the kernel takes apart once its last user has
// closed it; -1 where this process may not have one.
int openLoopDevice(const std::string& backing) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int file = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  int device = -1;
  // A few tries: another process may take the free device first.
  for (int attempt = 0; attempt < 8 && device < 0 && control >= 0 && file >= 0; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    const int candidate =
        number < 0 ? -1 : open(("/dev/loop" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
    // No free number or no right to open the device: another try would not help, unlike a failed
    // LOOP_CONFIGURE, after which the loop asks for a new number.
    if (candidate < 0) {
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (ioctl(candidate, LOOP_CONFIGURE, &config) == 0) {
      device = candidate;
    } else {
      close(candidate);
    }
  }
  if (file >= 0) {
    // A configured loop device keeps its own reference to the backing file, so this descriptor is
    // no longer needed.
    close(file);
  }
  if (control >= 0) {
    close(control);
  }
  return device;
}

// A block device tells its end only by a short read.
const MatchCase DeviceCases[] = {
    {"a device that ends inside a block", {4 * Block + Tail, {}, {}, {}, 3 * Block + 512}, {1, 1, 1, 0, 0}},
    {"a device longer than the image",
     {4 * Block + Tail, {}, {}, {2 * Block + 1}, 6 * Block},
     {1, 1, 0, 1, 1}},
    {"a device that reads zeros where the image holds zeros", {3 * Block, {1}, {1}, {}, -1}, {1, 1, 1}},
    {"a device that reads zeros where the image holds data", {3 * Block, {}, {1}, {}, -1}, {1, 0, 1}},
};

// The device sizes are whole 512-byte sectors because a loop device drops a partial last one: a
// 1000-byte tail would lose 488 bytes. One device is closed before the next case, which lets the
// kernel detach it.
TEST(TargetScan, TellsWhichBlocksOfABlockDeviceMatch) {
  for (const MatchCase& test : DeviceCases) {
    SCOPED_TRACE(test.name);
    Target backing;
    backing.make(test.layout);
    const int device = openLoopDevice(backing.path);
    if (device < 0) {
      GTEST_SKIP() << "no loop device can be had here";
    }
    std::vector<uint8_t> matches(test.expected.size());
    EXPECT_EQ(scanTarget(device, test.layout.imageSize, backing.digests.data(), 2, matches.data(), nullptr,
                         nullptr, nullptr),
              0);
    EXPECT_EQ(matches, test.expected);
    close(device);
  }
}

// Stops the scan at its first report.
void cancelAtOnce(void* context, uint64_t, uint64_t) {
  static_cast<std::atomic<bool>*>(context)->store(true);
}

// An image of 256 GiB of zeros against a device that reads zeros without end: far longer than
// the first report comes, at which the sink cancels.
TEST(TargetScan, StopsWhenCancelledWhileItRuns) {
  constexpr uint64_t Blocks = 256 * 1024;
  std::vector<Sha256> digests(Blocks);
  std::vector<uint8_t> zeros(Block, 0);
  ASSERT_TRUE(sha256Of(zeros.data(), Block, &digests[0]));
  // The blocks are identical, so one hash serves for all 262144 of them.
  for (Sha256& digest : digests) {
    digest = digests[0];
  }
  const int device = open("/dev/zero", O_RDONLY);
  ASSERT_GE(device, 0);
  std::atomic<bool> cancel{false};
  std::vector<uint8_t> matches(Blocks);
  EXPECT_EQ(
      scanTarget(device, Blocks * Block, digests.data(), 2, matches.data(), cancelAtOnce, &cancel, &cancel),
      ECANCELED);
  EXPECT_TRUE(cancel.load());
  close(device);
}

enum class Failure { WriteOnly, Closed, Folder, Cancelled };

struct FailureCase {
  const char* name;
  Failure failure;
  int error;
};

const FailureCase FailureCases[] = {
    {"a descriptor open for writing only", Failure::WriteOnly, EBADF},
    {"a closed descriptor", Failure::Closed, EBADF},
    {"a folder", Failure::Folder, EISDIR},
    {"cancelled before the start", Failure::Cancelled, ECANCELED},
};

TEST(TargetScan, ReportsWhyItCouldNotScan) {
  for (const FailureCase& test : FailureCases) {
    SCOPED_TRACE(test.name);
    Target target;
    target.make(mixedLayout(), test.failure == Failure::WriteOnly ? O_WRONLY : O_RDONLY);
    int descriptor = target.descriptor;
    if (test.failure == Failure::Closed) {
      close(target.descriptor);
      // Keeps the destructor from closing the number again; the local copy still carries the
      // closed number into the scan.
      target.descriptor = -1;
    }
    if (test.failure == Failure::Folder) {
      descriptor = open("/tmp", O_RDONLY | O_DIRECTORY);
      ASSERT_GE(descriptor, 0);
    }
    const std::atomic<bool> cancel{test.failure == Failure::Cancelled};
    std::vector<uint8_t> matches(target.digests.size(), 7);
    EXPECT_EQ(scanTarget(descriptor, target.image.size(), target.digests.data(), 8, matches.data(), nullptr,
                         nullptr, &cancel),
              test.error);
    if (test.failure == Failure::Folder) {
      close(descriptor);
    }
    if (test.failure != Failure::Cancelled) {
      // After a failure the 7s must all have become 0, even for blocks that would have matched, so
      // no block passes as matching on a failed scan. Nothing is asked of the entries after a
      // cancel.
      EXPECT_EQ(matches, std::vector<uint8_t>(target.digests.size(), 0));
    }
  }
}

}  // namespace
}  // namespace brantis
