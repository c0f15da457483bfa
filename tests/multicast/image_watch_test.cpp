// Changes to the files of an image set: seen by the watch while the set is open, by the
// recorded stamps at every open, and by the final check, for files open or not.
#include "multicast/image_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "multicast/image_file_set.h"

namespace brantis {
namespace {

namespace fs = std::filesystem;

// The stream closes when this returns, so the bytes are handed to the system before the caller's
// next step. A failed ASSERT here leaves only this helper; the calling test runs on, marked as
// failed.
void writeFile(const fs::path& file, size_t size, char fill) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::vector<char> bytes(size, fill);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Another program rewriting bytes in place: same size, new contents.
void overwrite(const fs::path& file, std::streamoff at, size_t count) {
  // Opening with in as well as out keeps the file's contents and length. With out alone the file
  // would be emptied first, and the tests would see a truncation instead of a write in place. The
  // range from at must also stay inside the file, as 2000 + 1 does in the 3000 bytes of disk.1.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(at);
  const std::vector<char> bytes(count, 'X');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Moves only the modification time, by a whole hour; size and bytes stay, so a stamp comparison
// has nothing but the time to go by.
void backdate(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
}

// Sets the file's access and modification times to those in `times`, as a program covering
// its tracks would.
void putTimesBack(const fs::path& file, const struct stat& times) {
  const struct timespec both[2] = {times.st_atim, times.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), both, 0), 0) << strerror(errno);
}

void setTimesAsTheyAre(const fs::path& file) {
  struct stat now {};
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  putTimesBack(file, now);
}

// Descriptors opened for writing stay open until the case ends: closing one would raise an
// event of its own, which a writer that keeps its file open never does.
std::vector<int> writersStillOpen;

void closeWriters() {
  for (const int handle : writersStillOpen) {
    close(handle);
  }
  writersStillOpen.clear();
}

// Another program writing bytes through a shared mapping of the file: no write(2), so no
// event, and with restoreTimes its times put back afterwards.
void writeThroughMapping(const fs::path& file, size_t at, size_t count, bool restoreTimes) {
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const int handle = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(handle, 0) << strerror(errno);
  writersStillOpen.push_back(handle);
  const size_t length = static_cast<size_t>(before.st_size);
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  ASSERT_NE(mapped, MAP_FAILED) << strerror(errno);
  std::memset(static_cast<char*>(mapped) + at, 'M', count);
  munmap(mapped, length);
  if (restoreTimes) {
    putTimesBack(file, before);
  }
}

// disk.zev of 4000 bytes and disk.1 of 3000.
class ImageWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "image-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    set_.openRetryDelayMilliseconds = 1;
    writeFile(path("disk.zev"), 4000, 'a');
    writeFile(path("disk.1"), 3000, 'b');
    ASSERT_EQ(set_.setFileName(path("disk.zev").u16string().c_str()), Result::Success);
  }
  void TearDown() override {
    closeWriters();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path path(const std::string& name) const { return folder_ / name; }

  // The set as a multicast holds it: watched, scanned, the first file open at 0.
  void openWatched() {
    // Must follow setFileName, which ends a running watch.
    ASSERT_TRUE(set_.watchForChanges()) << strerror(set_.watchError());
    ASSERT_EQ(set_.rescan(), Result::Success);
    ASSERT_EQ(set_.seekTo(0), Result::Success);
  }

  std::u16string problemFile() const { return set_.problemFileName(); }

  fs::path folder_;
  ImageFileSet set_;
};

// One row of the table below. The folder is passed when the change is applied, because every round
// works in a new one; problem is compared only when file is not null.
struct Change {
  const char* what;
  std::function<void(const fs::path& folder)> apply;
  const char* file;  // the file named; null when nothing counts as a change
  ImageProblem problem;
};

TEST_F(ImageWatchTest, EveryKindOfChangeToAnyFileEndsTheReadsAndNamesTheFile) {
  const Change changes[] = {
      {"the open file written in place", [](const fs::path& f) { overwrite(f / "disk.zev", 0, 16); },
       "disk.zev", ImageProblem::Written},
      {"a later file written in place", [](const fs::path& f) { overwrite(f / "disk.1", 2000, 1); }, "disk.1",
       ImageProblem::Written},
      {"the open file truncated", [](const fs::path& f) { fs::resize_file(f / "disk.zev", 10); }, "disk.zev",
       ImageProblem::CutShort},
      {"a later file truncated", [](const fs::path& f) { fs::resize_file(f / "disk.1", 0); }, "disk.1",
       ImageProblem::CutShort},
      {"a later file deleted", [](const fs::path& f) { fs::remove(f / "disk.1"); }, "disk.1",
       ImageProblem::Deleted},
      {"the open file deleted", [](const fs::path& f) { fs::remove(f / "disk.zev"); }, "disk.zev",
       ImageProblem::Deleted},
      {"a later file renamed", [](const fs::path& f) { fs::rename(f / "disk.1", f / "disk.old"); }, "disk.1",
       ImageProblem::Moved},
      {"the open file replaced under its name",
       [](const fs::path& f) {
         writeFile(f / "new.zev", 4000, 'c');
         fs::rename(f / "new.zev", f / "disk.zev");
       },
       "disk.zev", ImageProblem::Moved},
      {"a later file given another modification time", [](const fs::path& f) { backdate(f / "disk.1"); },
       "disk.1", ImageProblem::Written},
      {"the open file written through a shared mapping",
       [](const fs::path& f) { writeThroughMapping(f / "disk.zev", 3000, 10, false); }, "disk.zev",
       ImageProblem::Written},
      {"the open file written through a shared mapping, its times put back",
       [](const fs::path& f) { writeThroughMapping(f / "disk.zev", 3000, 10, true); }, "disk.zev",
       ImageProblem::TimesSet},
      {"the open file's times set to what they were",
       [](const fs::path& f) { setTimesAsTheyAre(f / "disk.zev"); }, "disk.zev", ImageProblem::TimesSet},
      {"a later file's times set to what they were",
       [](const fs::path& f) { setTimesAsTheyAre(f / "disk.1"); }, "disk.1", ImageProblem::TimesSet},
      {"permissions changed only",
       [](const fs::path& f) { fs::permissions(f / "disk.1", fs::perms::owner_read); }, nullptr,
       ImageProblem::None},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    TearDown();
    SetUp();
    openWatched();
    uint8_t bytes[100];
    ASSERT_EQ(set_.read(bytes, sizeof bytes).status, Result::Success);
    change.apply(folder_);
    const ImageReadResult after = set_.read(bytes, sizeof bytes);
    if (change.file == nullptr) {
      EXPECT_EQ(after.status, Result::Success);
      EXPECT_EQ(set_.checkUnchanged(), Result::Success);
      EXPECT_FALSE(set_.hasChanged());
      continue;
    }
    EXPECT_EQ(after.status, Result::ImageChanged);
    EXPECT_EQ(set_.problem(), change.problem);
    EXPECT_EQ(problemFile(), path(change.file).u16string());
    // It stays changed for every later operation, data requests included.
    EXPECT_EQ(set_.seekTo(0), Result::ImageChanged);
    EXPECT_EQ(set_.checkUnchanged(), Result::ImageChanged);
  }
}

// A file that is not open: its open compares its stamp, and so does the check before
// success, whether or not its modification time was put back.
TEST_F(ImageWatchTest, AMappedWriteToAFileNotOpenIsSeenAtItsOpenAndByTheFinalCheck) {
  struct Case {
    const char* what;
    bool restoreTimes;
    bool byOpening;
    ImageProblem problem;
  };
  const Case cases[] = {
      {"times moved, opened", false, true, ImageProblem::Written},
      {"times put back, opened", true, true, ImageProblem::TimesSet},
      {"times moved, final check", false, false, ImageProblem::Written},
      {"times put back, final check", true, false, ImageProblem::TimesSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    openWatched();
    writeThroughMapping(path("disk.1"), 100, 1, c.restoreTimes);
    EXPECT_EQ(c.byOpening ? set_.seekTo(4500) : set_.checkUnchanged(), Result::ImageChanged);
    EXPECT_EQ(set_.problem(), c.problem);
    EXPECT_EQ(problemFile(), path("disk.1").u16string());
  }
}

// A change of permissions leaves the bytes alone; the times set after it are still a change.
TEST_F(ImageWatchTest, TimesSetAfterAPermissionChangeAreSeen) {
  openWatched();
  uint8_t bytes[100];
  fs::permissions(path("disk.zev"), fs::perms::owner_read);
  ASSERT_EQ(set_.read(bytes, sizeof bytes).status, Result::Success);
  ASSERT_EQ(set_.checkUnchanged(), Result::Success);
  setTimesAsTheyAre(path("disk.zev"));
  EXPECT_EQ(set_.read(bytes, sizeof bytes).status, Result::ImageChanged);
  EXPECT_EQ(set_.problem(), ImageProblem::TimesSet);
}

TEST_F(ImageWatchTest, BytesServedFromTheWindowAfterAWriteFailTheFinalCheck) {
  ASSERT_TRUE(set_.reserveReadAhead(1024));
  openWatched();
  uint8_t bytes[400];
  ASSERT_EQ(set_.readAhead(bytes, sizeof bytes).status, Result::Success);
  // Bytes 500 to 503 lie in the range 400 to 799 that the next read returns, so that read hands
  // out outdated bytes with Success and only the final check can tell.
  overwrite(path("disk.zev"), 500, 4);
  // Still from the window, filled before the write: no look at the watch in between.
  ASSERT_EQ(set_.readAhead(bytes, sizeof bytes).status, Result::Success);
  EXPECT_EQ(set_.checkUnchanged(), Result::ImageChanged);
  EXPECT_EQ(problemFile(), path("disk.zev").u16string());
}

TEST_F(ImageWatchTest, TheRefillOfTheWindowSeesAWrite) {
  ASSERT_TRUE(set_.reserveReadAhead(1024));
  openWatched();
  uint8_t bytes[512];
  ASSERT_EQ(set_.readAhead(bytes, sizeof bytes).status, Result::Success);
  // Two reads of 512 use up the 1024-byte window exactly, so the third one has to go to the files
  // again.
  ASSERT_EQ(set_.readAhead(bytes, sizeof bytes).status, Result::Success);
  overwrite(path("disk.1"), 0, 1);
  EXPECT_EQ(set_.readAhead(bytes, sizeof bytes).status, Result::ImageChanged);
  EXPECT_EQ(problemFile(), path("disk.1").u16string());
}

TEST_F(ImageWatchTest, WithoutTheWatchEveryOpenComparesTheRecordedStamp) {
  ASSERT_EQ(set_.rescan(), Result::Success);
  // A different time, not a write that the clock's grain could hide.
  backdate(path("disk.1"));
  // Opens only disk.zev, whose stamp still matches; the change to disk.1 stays unnoticed until
  // that file is opened.
  ASSERT_EQ(set_.seekTo(0), Result::Success);
  // Position 4500 is byte 500 of disk.1, since disk.zev holds the first 4000.
  EXPECT_EQ(set_.seekTo(4500), Result::ImageChanged);
  EXPECT_EQ(set_.problem(), ImageProblem::Written);
  EXPECT_EQ(problemFile(), path("disk.1").u16string());

  ASSERT_EQ(set_.rescan(), Result::Success) << "a new scan takes the file as it is now";
  EXPECT_EQ(set_.seekTo(4500), Result::Success);
}

TEST_F(ImageWatchTest, AFileCutShortUnderAReadIsNamedWithoutTheWatch) {
  ASSERT_EQ(set_.rescan(), Result::Success);
  fs::resize_file(path("disk.zev"), 500);
  uint8_t bytes[1000];
  const ImageReadResult read = set_.read(bytes, sizeof bytes);
  EXPECT_EQ(read.status, Result::ImageChanged);
  // The scan recorded 4000 bytes, so the end met at 500 is not taken as a normal file end and the
  // read does not go on into disk.1. The count still tells how many bytes arrived before it.
  EXPECT_EQ(read.bytesRead, 500u);
  EXPECT_EQ(set_.problem(), ImageProblem::CutShort);
  EXPECT_EQ(problemFile(), path("disk.zev").u16string());
}

TEST_F(ImageWatchTest, RenamingTheSetForgetsTheChange) {
  openWatched();
  overwrite(path("disk.zev"), 0, 1);
  uint8_t byte = 0;
  // Brings the set into the changed state first, without which the checks after the renaming would
  // prove nothing.
  ASSERT_EQ(set_.read(&byte, 1).status, Result::ImageChanged);
  ASSERT_EQ(set_.setFileName(path("disk.zev").u16string().c_str()), Result::Success);
  EXPECT_FALSE(set_.hasChanged());
  EXPECT_FALSE(set_.isWatching());
  // Succeeds although the overwritten byte is still in the file: the earlier scan no longer counts
  // against the newly named set, even under the same name.
  EXPECT_EQ(set_.seekTo(0), Result::Success);
}

}  // namespace
}  // namespace brantis
