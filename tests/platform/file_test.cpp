/*
 * Checks how files are opened, read at an offset, measured, stamped and closed. The fixture gives
 * each test a temporary folder and fills files with bytes computed from their position, so a read
 * can be checked without keeping a copy. Opening reports failure through an invalid handle and
 * errno; the other calls return false. The last test stands apart from the fixture and compares a
 * real block device with the size the kernel publishes.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace brantis {
namespace {

namespace fs = std::filesystem;

// The first term alone would repeat every 256 bytes. The second shifts each block of 256, so a
// read from the wrong block is noticed: position 0 gives 3, position 256 gives 10.
uint8_t patternByte(uint64_t position) {
  return static_cast<uint8_t>(position * 131 + (position >> 8) * 7 + 3);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "file-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // The stream closes as the function returns, so the caller gets the path of a file that is
  // completely written.
  std::string writePatternFile(const std::string& name, uint64_t size) const {
    std::vector<char> bytes(size);
    for (uint64_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(patternByte(i));
    }
    std::ofstream out(path(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  fs::path folder_;
};

// Reaching the end is not an error. At offset 49000 only 1000 of the 40000 bytes asked for exist,
// so the count is 1000; at the end or beyond it the call still succeeds, with a count of 0.
TEST_F(FileTest, ReadsAtOffsetsAndReportsTheEndByAShortCount) {
  const std::string name = writePatternFile("data.bin", 50000);
  const FileHandle handle = openFileForReading(name.c_str());
  ASSERT_NE(handle, InvalidFileHandle);
  uint64_t size = 0;
  ASSERT_TRUE(queryFileSize(handle, &size));
  EXPECT_EQ(size, 50000u);

  struct Case {
    uint64_t offset;
    uint32_t count;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 100, 100}, {49000, 40000, 1000}, {12345, 20000, 20000}, {50000, 10, 0}, {90000, 10, 0}, {7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The extra byte gives the marker check below a valid element even when the whole count is
    // read, or when the count is 0.
    std::vector<uint8_t> buffer(c.count + 1, 0xEE);
    uint32_t got = 99;
    ASSERT_TRUE(readFileAt(handle, c.offset, buffer.data(), c.count, &got));
    ASSERT_EQ(got, c.expected);
    for (uint32_t i = 0; i < got; ++i) {
      ASSERT_EQ(buffer[i], patternByte(c.offset + i)) << "byte " << i;
    }
    EXPECT_EQ(buffer[got], 0xEE) << "nothing written past the bytes read";
  }
  EXPECT_TRUE(closeFileHandle(handle));
}

// The second name holds UTF-8 sequences of two, three and four bytes, which have to reach the file
// system unchanged.
TEST_F(FileTest, EmptyAndNonAsciiNamedFilesOpen) {
  const std::string empty = writePatternFile("empty", 0);
  const std::string accented = writePatternFile("Abbild-\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.zev", 3);
  for (const std::string& name : {empty, accented}) {
    const FileHandle handle = openFileForReading(name.c_str());
    ASSERT_NE(handle, InvalidFileHandle) << name;
    uint64_t size = 99;
    EXPECT_TRUE(queryFileSize(handle, &size));
    EXPECT_EQ(size, fs::file_size(name));
    EXPECT_TRUE(closeFileHandle(handle));
  }
}

// /dev/null stands for character devices, which are refused although they could be opened and
// read.
TEST_F(FileTest, RefusesWhatIsNotARegularFileOrBlockDevice) {
  fs::create_directory(path("folder"));
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  // A FIFO without a writer would block an ordinary open for reading.
  for (const std::string& name : {path("folder"), path("pipe"), std::string("/dev/null"), path("absent")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(openFileForReading(name.c_str()), InvalidFileHandle);
  }
  EXPECT_EQ(openFileForReading(nullptr), InvalidFileHandle);
}

// A path that runs through a regular file, present/inner, fails with a different errno than a
// missing name, yet counts as absent too. A folder or FIFO is there but unusable, so it does not.
TEST_F(FileTest, AFailedOpenTellsAbsentNamesFromUnopenableOnes) {
  writePatternFile("present", 1);
  fs::create_directory(path("folder"));
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const struct {
    std::string name;
    bool absent;
  } cases[] = {
      {path("absent"), true},  {path("absent/inner"), true}, {path("present/inner"), true},
      {path("folder"), false}, {path("pipe"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(openFileForReading(c.name.c_str()), InvalidFileHandle);
    // Copied at once, because later library calls may overwrite errno.
    const int error = errno;
    EXPECT_EQ(isAbsentError(error), c.absent);
    EXPECT_FALSE(isTransientOpenError(error));
  }
}

// The stamp taken through the handle and the one taken by name must agree while the name exists.
// Removing the name drops the link count from 1 to 0, but the open handle keeps the file alive, so
// it can still be stamped while the lookup by name fails.
TEST_F(FileTest, AStampTellsTheFileItsSizeAndItsTime) {
  const std::string name = writePatternFile("stamped", 100);
  const FileHandle handle = openFileForReading(name.c_str());
  ASSERT_NE(handle, InvalidFileHandle);
  FileStamp open{};
  FileStamp named{};
  ASSERT_TRUE(queryFileStamp(handle, &open));
  ASSERT_TRUE(queryPathStamp(name.c_str(), &named));
  EXPECT_EQ(open.size, 100u);
  EXPECT_EQ(open.links, 1u);
  EXPECT_EQ(
      std::tie(open.device, open.inode, open.size, open.modifiedSeconds, open.modifiedNanoseconds),
      std::tie(named.device, named.inode, named.size, named.modifiedSeconds, named.modifiedNanoseconds));
  fs::remove(name);
  ASSERT_TRUE(queryFileStamp(handle, &open));
  EXPECT_EQ(open.links, 0u) << "deleted while open";
  EXPECT_FALSE(queryPathStamp(name.c_str(), &named));
  closeFileHandle(handle);
}

// File offsets are signed 64-bit numbers, so UINT64_MAX - 1 does not fit. The count starts at 99
// to show that a failed read sets it to 0.
TEST_F(FileTest, FailuresAreReportedNotHidden) {
  const std::string name = writePatternFile("data.bin", 10);
  const FileHandle handle = openFileForReading(name.c_str());
  ASSERT_NE(handle, InvalidFileHandle);
  uint8_t byte = 0;
  uint32_t got = 99;
  // Beyond what a file offset can hold.
  EXPECT_FALSE(readFileAt(handle, UINT64_MAX - 1, &byte, 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(closeFileHandle(handle));

  EXPECT_FALSE(readFileAt(InvalidFileHandle, 0, &byte, 1, &got));
  EXPECT_EQ(got, 0u);
  uint64_t size = 0;
  EXPECT_FALSE(queryFileSize(InvalidFileHandle, &size));
  EXPECT_FALSE(closeFileHandle(InvalidFileHandle));
}

// Block devices report a size of 0 through fstat; the size must come from the device. Only
// the size is asked for: nothing is read from the device.
TEST(FileBlockDevice, SizeMatchesTheKernelsCount) {
  std::error_code error;
  int tried = 0;
  // With the error code, a missing directory gives an empty loop instead of an exception, and the
  // test ends as skipped.
  for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/block", error)) {
    if (++tried > 64) {
      break;
    }
    const std::string device = "/dev/" + entry.path().filename().string();
    uint64_t sectors = 0;
    std::ifstream(entry.path() / "size") >> sectors;
    struct stat status {};
    // The sector count stays 0 for a drive without a medium or an unreadable size file, and an
    // entry here need not have a node of the same name under /dev.
    if (sectors == 0 || stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
      continue;
    }
    const FileHandle handle = openFileForReading(device.c_str());
    // Opening a disk usually needs special rights, so a refusal moves on to the next device rather
    // than failing the test.
    if (handle == InvalidFileHandle) {
      continue;
    }
    uint64_t size = 0;
    EXPECT_TRUE(queryFileSize(handle, &size));
    // The kernel counts in units of 512 bytes here, whatever the device's own block size: 2048
    // sectors are 1048576 bytes.
    EXPECT_EQ(size, sectors * 512) << device;
    EXPECT_TRUE(closeFileHandle(handle));
    return;
  }
  GTEST_SKIP() << "no block device with a medium can be opened here";
}

}  // namespace
}  // namespace brantis
