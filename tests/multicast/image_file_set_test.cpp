/*
 * Checks that a first file and its numbered continuations read as one continuous byte stream.
 * Naming the set fixes the base name; scanning, seeking or reading then discovers the files in
 * order and records their sizes, and these sizes turn a stream position into a file and an offset.
 * The fixtures write files whose bytes depend on their stream position into a fresh folder, and
 * the reads are compared with that pattern. A set has to be named before anything opens, and
 * moveTo and read need an open file, while seekTo opens what it needs. The later tests tell an
 * absent file, which ends the stream, from one that exists but cannot be opened, which is an
 * error.
 */
#include "multicast/image_file_set.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace brantis {
namespace {

namespace fs = std::filesystem;

// Every byte of a test image tells its own position in the stream, so a read from the wrong
// file or offset shows up (a shift by 256 changes the byte as well).
uint8_t patternByte(uint64_t position) {
  // The first term repeats after 256 positions, and the second then adds 7: position 0 gives 3,
  // position 1 gives 134 and position 256 gives 10. The whole pattern repeats after 65536 bytes.
  return static_cast<uint8_t>(position * 131 + (position >> 8) * 7 + 3);
}

class ImageFileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "image-set-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and templ holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    // Keeps the tests that provoke repeated opens quick.
    set_.openRetryDelayMilliseconds = 1;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed cleanup
    // cannot fail the test. set_ is destroyed after TearDown and may still hold a file open here,
    // which POSIX allows for a removed file.
    fs::remove_all(folder_, ignored);
  }

  fs::path path(const std::string& name) const { return folder_ / name; }
  std::u16string widePath(const std::string& name) const { return path(name).u16string(); }

  // Writes the bytes of stream positions start to start + size - 1.
  void writeImage(const std::string& name, uint64_t start, uint64_t size) const {
    std::vector<char> bytes(size);
    for (uint64_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(patternByte(start + i));
    }
    std::ofstream out(path(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  // A failed ASSERT_ leaves just this helper, not the test that called it; the test goes on and
  // fails at its own checks.
  void nameSet(const std::string& name) {
    ASSERT_EQ(set_.setFileName(widePath(name).c_str()), Result::Success);
  }

  std::u16string currentFileName() const {
    // A std::u16string cannot be built from a null pointer, so a set without a current file name
    // compares as the empty string.
    return set_.fileName() != nullptr ? std::u16string(set_.fileName()) : std::u16string();
  }

  // Reads count bytes and checks that those delivered are the stream's bytes from start on.
  ImageReadResult readAndCheck(uint64_t start, uint32_t count) {
    // One guard byte more than asked for, and all of it filled with 0xEE, so that a write past the
    // reported count can be seen.
    std::vector<uint8_t> buffer(count + 1, 0xEE);
    const ImageReadResult result = set_.read(buffer.data(), count);
    EXPECT_LE(result.bytesRead, count);
    // The second condition keeps the loop inside the buffer even if the set reports more bytes
    // than were requested.
    for (uint32_t i = 0; i < result.bytesRead && i < count; ++i) {
      if (buffer[i] != patternByte(start + i)) {
        ADD_FAILURE() << "wrong byte at stream position " << start + i;
        break;
      }
    }
    // Looks at the first byte after the delivered ones: for 600 bytes out of 1472 that is
    // buffer[600], for a complete read the guard byte.
    EXPECT_EQ(buffer[std::min(result.bytesRead, count)], 0xEE) << "bytes written past those reported";
    return result;
  }

  fs::path folder_;
  ImageFileSet set_;
};

// disk.zev of 1000 bytes and disk.1 of 500 bytes, no disk.2.
class TwoFileSet : public ImageFileSetTest {
 protected:
  void SetUp() override {
    // Must come first, since it creates the folder the images are written to.
    ImageFileSetTest::SetUp();
    writeImage("disk.zev", 0, 1000);
    writeImage("disk.1", 1000, 500);
    nameSet("disk.zev");
  }
};

TEST_F(TwoFileSet, ScanCountsFilesAndBytesAndLeavesTheFirstFileOpen) {
  set_.scan();
  EXPECT_TRUE(set_.isScanned());
  EXPECT_EQ(set_.fileCount(), 2u);
  EXPECT_EQ(set_.totalSize(), 1500u);
  EXPECT_TRUE(set_.isOpen());
  // Counting runs on to the last file, so the scan has to return to the first one; position and
  // current name are checked for that as well.
  EXPECT_EQ(set_.fileIndex(), 0u);
  EXPECT_EQ(set_.tell(), 0u);
  EXPECT_EQ(currentFileName(), widePath("disk.zev"));
  EXPECT_EQ(std::u16string(set_.baseName()), widePath("disk"));
}

TEST_F(TwoFileSet, SeekToMapsPositionsOntoFiles) {
  struct Case {
    uint64_t position;
    uint32_t fileIndex;
    uint64_t filePosition;
    const char* fileName;
  };
  // There is no scan here: the first case, 1200, makes the set discover disk.zev on its way to
  // disk.1, at 1200 - 1000 = 200. Position 1000 belongs to the start of disk.1 and not to the end
  // of disk.zev. The order also goes back and forth between the files.
  const Case cases[] = {
      {1200, 1, 200, "disk.1"}, {0, 0, 0, "disk.zev"},    {999, 0, 999, "disk.zev"},
      {1000, 1, 0, "disk.1"},   {1499, 1, 499, "disk.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_EQ(set_.seekTo(c.position), Result::Success);
    EXPECT_EQ(set_.fileIndex(), c.fileIndex);
    EXPECT_EQ(set_.filePosition(), c.filePosition);
    EXPECT_EQ(currentFileName(), widePath(c.fileName));
    EXPECT_EQ(set_.tell(), c.position);
    EXPECT_EQ(readAndCheck(c.position, 1).bytesRead, 1u);
    // After the byte at 999 the position is 1000, the same number whether the set still stands at
    // the end of disk.zev or already in disk.1.
    EXPECT_EQ(set_.tell(), c.position + 1);
  }
}

TEST_F(TwoFileSet, SeekToTheEndDiscoversEveryFileAndFails) {
  // 1500 is the first position without a byte. UINT64_MAX would show a position calculation that
  // wraps around.
  for (const uint64_t position : {uint64_t{1500}, uint64_t{5000}, UINT64_MAX}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(set_.seekTo(position), Result::FileMissing);
    EXPECT_FALSE(set_.isOpen());
    // One past the last file: the search stopped at the absent disk.2, and tell() gives the sum of
    // the sizes found so far.
    EXPECT_EQ(set_.fileIndex(), 2u);
    EXPECT_EQ(set_.fileCount(), 2u);
    EXPECT_EQ(set_.tell(), 1500u);
  }
}

TEST_F(TwoFileSet, MoveToAcceptsTheEndOfAScannedSetOnly) {
  ASSERT_EQ(set_.seekTo(1200), Result::Success);
  // The set stands in disk.1, but 1500 lies beyond its last byte, so disk.2 is tried and found
  // missing, and no file stays open.
  EXPECT_EQ(set_.moveTo(1500), Result::FileMissing) << "the end is unknown before a scan";
  EXPECT_FALSE(set_.isOpen());

  set_.scan();
  // From 1200 the move stays within the last file; from 10 it has to change files first. Both must
  // end at offset 500 of disk.1.
  for (const uint64_t from : {uint64_t{1200}, uint64_t{10}}) {
    SCOPED_TRACE(from);
    ASSERT_EQ(set_.seekTo(from), Result::Success);
    EXPECT_EQ(set_.moveTo(1500), Result::Success);
    EXPECT_TRUE(set_.isOpen());
    EXPECT_EQ(set_.fileIndex(), 1u);
    EXPECT_EQ(set_.filePosition(), 500u);
    EXPECT_EQ(set_.tell(), 1500u);
  }
  const ImageReadResult atEnd = readAndCheck(1500, 10);
  EXPECT_EQ(atEnd.status, Result::FileMissing);
  EXPECT_EQ(atEnd.bytesRead, 0u);
}

TEST_F(TwoFileSet, MoveToStaysInTheOpenFileWithoutReopeningIt) {
  ASSERT_EQ(set_.seekTo(0), Result::Success);
  // Only the open descriptor still reaches the first file's bytes.
  fs::remove(path("disk.zev"));
  EXPECT_EQ(set_.moveTo(700), Result::Success);
  // Takes the last 300 bytes of disk.zev through the descriptor that is still open, then 100 from
  // disk.1. Crossing over closes disk.zev, and with its name gone it cannot be opened again.
  const ImageReadResult result = readAndCheck(700, 400);
  EXPECT_EQ(result.status, Result::Success);
  EXPECT_EQ(result.bytesRead, 400u);
  EXPECT_EQ(set_.tell(), 1100u);
  EXPECT_EQ(set_.moveTo(100), Result::FileMissing) << "leaving disk.1 reopens the first file";
}

TEST_F(TwoFileSet, ReadCrossesIntoTheNextFile) {
  ASSERT_EQ(set_.seekTo(900), Result::Success);
  // 100 bytes come from the end of disk.zev and 100 from the start of disk.1, which leaves the set
  // at offset 100 there.
  const ImageReadResult result = readAndCheck(900, 200);
  EXPECT_EQ(result.status, Result::Success);
  EXPECT_EQ(result.bytesRead, 200u);
  EXPECT_EQ(set_.fileIndex(), 1u);
  EXPECT_EQ(set_.filePosition(), 100u);
  EXPECT_EQ(set_.tell(), 1100u);
}

TEST_F(TwoFileSet, ReadPastTheLastFileDeliversWhatWasThere) {
  ASSERT_EQ(set_.seekTo(900), Result::Success);
  const ImageReadResult result = readAndCheck(900, 1472);
  EXPECT_EQ(result.status, Result::FileMissing);
  // 100 bytes from disk.zev and all 500 of disk.1. The status tells why the read fell short; the
  // bytes counted are valid all the same.
  EXPECT_EQ(result.bytesRead, 600u);
  EXPECT_FALSE(set_.isOpen());
  EXPECT_EQ(set_.tell(), 1500u);
}

TEST_F(TwoFileSet, AFileThatVanishesAfterTheScanEndsTheStreamThere) {
  set_.scan();
  fs::remove(path("disk.1"));
  const ImageReadResult result = readAndCheck(0, 1500);
  EXPECT_EQ(result.status, Result::FileMissing);
  EXPECT_EQ(result.bytesRead, 1000u);
  EXPECT_EQ(set_.tell(), 1000u);
  // The recorded sizes still place 1200 in disk.1, but the file must really open, so a known size
  // does not make the seek succeed.
  EXPECT_EQ(set_.seekTo(1200), Result::FileMissing);
  EXPECT_EQ(set_.fileCount(), 2u) << "discovered sizes stay until the set is renamed";
}

TEST_F(TwoFileSet, RenamingForgetsTheDiscoveredFiles) {
  set_.scan();
  ASSERT_EQ(set_.fileCount(), 2u);
  writeImage("other.ZEV", 0, 10);
  // Without an extension the set looks for a first file ending in .ZEV, which is why the image is
  // written as other.ZEV.
  nameSet("other");
  EXPECT_EQ(set_.fileCount(), 0u);
  EXPECT_EQ(set_.totalSize(), 0u);
  EXPECT_FALSE(set_.isScanned());
  // The file left open belonged to the old name: nothing of it may be read as the new set.
  EXPECT_FALSE(set_.isOpen());
  EXPECT_EQ(set_.moveTo(5), Result::NoFileOpen);
  set_.scan();
  EXPECT_EQ(set_.fileCount(), 1u);
  EXPECT_EQ(set_.totalSize(), 10u);
  EXPECT_EQ(currentFileName(), widePath("other.ZEV"));
}

TEST_F(ImageFileSetTest, TheNewNameMayComeFromTheSetItself) {
  writeImage("disk.ZEV", 0, 10);
  writeImage("disk.1", 10, 5);
  nameSet("disk");
  set_.scan();
  // The first file's name is longer than the configured one, so the buffers are replaced.
  ASSERT_EQ(set_.setFileName(set_.fileName()), Result::Success);
  // The extension is cut off again, so the base name and the files found stay the same although
  // the configured name now has .ZEV.
  EXPECT_EQ(std::u16string(set_.baseName()), widePath("disk"));
  set_.scan();
  EXPECT_EQ(currentFileName(), widePath("disk.ZEV"));
  EXPECT_EQ(set_.fileCount(), 2u);
  EXPECT_EQ(set_.totalSize(), 15u);
}

TEST_F(TwoFileSet, FilesOpenOnlyInTheOrderTheyAreDiscovered) {
  // The start of a file in the stream is the sum of the sizes before it, so a file cannot be
  // placed until its predecessor has been opened.
  EXPECT_EQ(set_.openFile(1), Result::FileMissing) << "disk.zev has no recorded size yet";
  EXPECT_FALSE(set_.isOpen());
  EXPECT_EQ(set_.tell(), 0u);
  ASSERT_EQ(set_.openFile(0), Result::Success);
  ASSERT_EQ(set_.openFile(1), Result::Success);
  EXPECT_EQ(set_.fileCount(), 2u);
  // Opening disk.zev recorded its 1000 bytes, and these are the start of disk.1.
  EXPECT_EQ(set_.tell(), 1000u);
  EXPECT_EQ(readAndCheck(1000, 5).bytesRead, 5u);
}

TEST_F(TwoFileSet, ReadsWithoutBufferOrCountOrFileAreHarmless) {
  ASSERT_EQ(set_.seekTo(10), Result::Success);
  const ImageReadResult noBuffer = set_.read(nullptr, 10);
  EXPECT_EQ(noBuffer.status, Result::ReadFailed);
  EXPECT_EQ(noBuffer.bytesRead, 0u);
  uint8_t byte = 0;
  const ImageReadResult nothing = set_.read(&byte, 0);
  EXPECT_EQ(nothing.status, Result::Success);
  EXPECT_EQ(nothing.bytesRead, 0u);
  // Neither the refused read nor the empty one moved the position, and the next read goes on at
  // 10.
  EXPECT_EQ(set_.tell(), 10u);
  EXPECT_EQ(readAndCheck(10, 1).bytesRead, 1u);

  set_.closeFile();
  EXPECT_FALSE(set_.isOpen());
  const ImageReadResult closed = set_.read(&byte, 1);
  EXPECT_EQ(closed.status, Result::ReadFailed);
  EXPECT_EQ(closed.bytesRead, 0u);
  // A read without an open file also records an error number, so that a caller reporting the
  // failure has one to show.
  EXPECT_NE(set_.lastReadError(), 0);
  EXPECT_EQ(set_.moveTo(0), Result::NoFileOpen);
}

TEST_F(ImageFileSetTest, WithoutANameNothingOpens) {
  EXPECT_EQ(set_.openFile(0), Result::NoName);
  // seekTo opens files itself and so meets the missing name; moveTo asks for an open file first
  // and reports that instead.
  EXPECT_EQ(set_.seekTo(0), Result::NoName);
  EXPECT_EQ(set_.moveTo(0), Result::NoFileOpen);
  set_.scan();
  EXPECT_EQ(set_.fileCount(), 0u);
  EXPECT_EQ(set_.baseName(), nullptr);

  writeImage("disk.zev", 0, 10);
  nameSet("disk.zev");
  ASSERT_EQ(set_.openFile(0), Result::Success);
  // A null name is accepted and clears the set: the open file's name goes too, and opening fails
  // as for a new set.
  ASSERT_EQ(set_.setFileName(nullptr), Result::Success);
  EXPECT_EQ(set_.baseName(), nullptr);
  EXPECT_EQ(set_.fileName(), nullptr);
  EXPECT_EQ(set_.openFile(0), Result::NoName);
}

TEST_F(ImageFileSetTest, NamesTheFirstAndTheContinuationFiles) {
  struct Case {
    const char* configured;
    const char* base;
    const char* first;
    const char* second;
  };
  // The extension starts at the last dot of the last path component, so the dot in img.old does
  // not count and disk.tar.gz loses just .gz. "disk." has an empty extension and is opened as it
  // stands, without .ZEV. The last case takes non-ASCII names through UTF-16, with a four-byte
  // UTF-8 character that needs two UTF-16 units.
  const Case cases[] = {
      {"disk.zev", "disk", "disk.zev", "disk.1"},
      {"disk", "disk", "disk.ZEV", "disk.1"},
      {"img.old/disk", "img.old/disk", "img.old/disk.ZEV", "img.old/disk.1"},
      {"disk.", "disk", "disk.", "disk.1"},
      {"disk.tar.gz", "disk.tar", "disk.tar.gz", "disk.tar.1"},
      {"Bilder-\xC3\xA4\xC3\xB6/\xD0\x9E\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7-\xF0\x9F\x98\x80.img",
       "Bilder-\xC3\xA4\xC3\xB6/\xD0\x9E\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7-\xF0\x9F\x98\x80",
       "Bilder-\xC3\xA4\xC3\xB6/\xD0\x9E\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7-\xF0\x9F\x98\x80.img",
       "Bilder-\xC3\xA4\xC3\xB6/\xD0\x9E\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7-\xF0\x9F\x98\x80.1"},
  };
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // A folder of its own per case, so that no case finds another's files.
    const std::string prefix = "case" + std::to_string(caseNumber++) + "/";
    fs::create_directories(path(prefix + c.first).parent_path());
    writeImage(prefix + c.first, 0, 10);
    writeImage(prefix + c.second, 10, 20);
    // A new set for each case, so neither discovered sizes nor names carry over.
    ImageFileSet set;
    ASSERT_EQ(set.setFileName(widePath(prefix + c.configured).c_str()), Result::Success);
    EXPECT_EQ(std::u16string(set.baseName()), widePath(prefix + c.base));
    set.scan();
    EXPECT_EQ(set.fileCount(), 2u);
    EXPECT_EQ(set.totalSize(), 30u);
    EXPECT_EQ(std::u16string(set.fileName()), widePath(prefix + c.first));
    // The first file has 10 bytes, so 15 is offset 5 of the second.
    ASSERT_EQ(set.seekTo(15), Result::Success);
    EXPECT_EQ(std::u16string(set.fileName()), widePath(prefix + c.second));
    uint8_t byte = 0;
    EXPECT_EQ(set.read(&byte, 1).bytesRead, 1u);
    EXPECT_EQ(byte, patternByte(15));
  }
}

TEST_F(ImageFileSetTest, ContinuationNumbersRunIntoSeveralDigits) {
  writeImage("disk.zev", 0, 3);
  for (uint64_t i = 1; i <= 11; ++i) {
    // File i starts at 3 * i, since each file before it has 3 bytes.
    writeImage("disk." + std::to_string(i), 3 * i, 3);
  }
  writeImage("disk.012", 36, 3);  // with a leading zero it is no member
  nameSet("disk.zev");
  set_.scan();
  EXPECT_EQ(set_.fileCount(), 12u);
  EXPECT_EQ(set_.totalSize(), 36u);
  // 34 / 3 is 11 with remainder 1: file 11, offset 1, with two bytes left in it.
  ASSERT_EQ(set_.seekTo(34), Result::Success);
  EXPECT_EQ(currentFileName(), widePath("disk.11"));
  EXPECT_EQ(readAndCheck(34, 2).bytesRead, 2u);
}

TEST_F(ImageFileSetTest, TheFirstMissingFileEndsTheSet) {
  writeImage("disk.zev", 0, 1000);
  writeImage("disk.2", 1000, 300);
  nameSet("disk.zev");
  set_.scan();
  // disk.2 exists but is not looked for once disk.1 is absent, so its 300 bytes do not count.
  EXPECT_EQ(set_.fileCount(), 1u);
  EXPECT_EQ(set_.totalSize(), 1000u);

  nameSet("absent.zev");
  // An absent first file gives an empty set by the same rule.
  set_.scan();
  EXPECT_EQ(set_.fileCount(), 0u);
  EXPECT_EQ(set_.totalSize(), 0u);
  EXPECT_FALSE(set_.isOpen());
}

TEST_F(ImageFileSetTest, AFolderUnderAContinuationNameIsAnErrorNotTheEndOfTheImage) {
  writeImage("disk.zev", 0, 100);
  fs::create_directory(path("disk.1"));
  writeImage("disk.2", 100, 50);
  nameSet("disk.zev");

  // Linux lets a directory be opened for reading, so a successful open alone does not prove that
  // disk.1 is a usable file. The rescan stops there and does not go on to disk.2.
  EXPECT_EQ(set_.rescan(), Result::FileUnreadable);
  EXPECT_EQ(std::u16string(set_.problemFileName()), widePath("disk.1"));
  EXPECT_EQ(set_.problem(), ImageProblem::Unreadable);
  EXPECT_EQ(set_.lastOpenError(), EISDIR);
  EXPECT_EQ(set_.fileCount(), 1u);

  // A read that runs into it fails; it does not end the image there.
  ASSERT_EQ(set_.seekTo(0), Result::Success);
  const ImageReadResult across = readAndCheck(0, 150);
  // The 100 bytes of disk.zev are delivered, but the status differs from FileMissing, so a caller
  // cannot take the image for complete.
  EXPECT_EQ(across.status, Result::FileUnreadable);
  EXPECT_EQ(across.bytesRead, 100u);
  EXPECT_EQ(set_.seekTo(100), Result::FileUnreadable);
}

// An open that fails with the errors of the table, `failures` times, then opens for real.
struct OpenFailure {
  int error;
  // May be higher than the number of attempts the set makes; then the open fails for good.
  uint32_t failures;
  Result status;      // of the open of the continuation file
  uint32_t attempts;  // opens tried for it
};

// The replacement opener receives nothing but a file name, so its settings and its count live here
// and have to be set again for each case.
int injectedError = 0;
uint32_t injectedFailures = 0;
uint32_t continuationAttempts = 0;

FileHandle openFailingContinuation(const char* name) {
  const std::string text(name);
  // Names that do not end in .1 open normally, so the first file is not affected and not counted.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, ".1") != 0) {
    return openFileForReading(name);
  }
  ++continuationAttempts;
  // The count already includes this attempt: with 2 failures the first two attempts fail and the
  // third opens the file.
  if (continuationAttempts <= injectedFailures) {
    // errno has to be set as a real open would leave it, since the set takes the reason for the
    // failure from there.
    errno = injectedError;
    return InvalidFileHandle;
  }
  return openFileForReading(name);
}

TEST_F(ImageFileSetTest, OnlyAnAbsentFileEndsTheSetAndOnlyPassingFailuresAreRetried) {
  // ENOENT and ENOTDIR mean that there is no such file, which ends the set. Running out of
  // descriptors or memory can pass, so these opens are tried up to three times: one EMFILE
  // succeeds on the second attempt, two ENOMEM on the third, and three EMFILE use up the attempts.
  // The other errors are reported after one.
  const OpenFailure cases[] = {
      {ENOENT, 3, Result::FileMissing, 1},    {ENOTDIR, 3, Result::FileMissing, 1},
      {EACCES, 3, Result::FileUnreadable, 1}, {EPERM, 3, Result::FileUnreadable, 1},
      {EISDIR, 3, Result::FileUnreadable, 1}, {EIO, 3, Result::FileUnreadable, 1},
      {EMFILE, 3, Result::FileUnreadable, 3}, {ENFILE, 5, Result::FileUnreadable, 3},
      {EMFILE, 1, Result::Success, 2},        {ENOMEM, 2, Result::Success, 3},
  };
  writeImage("disk.zev", 0, 100);
  writeImage("disk.1", 100, 50);
  set_.openForReading = openFailingContinuation;
  for (const OpenFailure& failure : cases) {
    SCOPED_TRACE(std::string(strerror(failure.error)) + " x" + std::to_string(failure.failures));
    injectedError = failure.error;
    injectedFailures = failure.failures;
    continuationAttempts = 0;
    // Renaming drops the sizes of the case before, so disk.1 has to be discovered again and its
    // count starts from disk.zev alone.
    nameSet("disk.zev");
    ASSERT_EQ(set_.openFile(0), Result::Success);
    EXPECT_EQ(set_.openFile(1), failure.status);
    EXPECT_EQ(continuationAttempts, failure.attempts);
    EXPECT_EQ(set_.fileCount(), failure.status == Result::Success ? 2u : 1u);
    if (failure.status == Result::FileUnreadable) {
      EXPECT_EQ(std::u16string(set_.problemFileName()), widePath("disk.1"));
      EXPECT_EQ(set_.lastOpenError(), failure.error);
    }
  }
}

TEST_F(ImageFileSetTest, AScannedSetTakesInNoFileThatAppearsLater) {
  writeImage("disk.zev", 0, 100);
  nameSet("disk.zev");
  ASSERT_EQ(set_.rescan(), Result::Success);
  writeImage("disk.1", 100, 50);
  // 100 is just past the scanned end. Without the rule the new disk.1 would be opened here, and
  // the total would change after it had been reported.
  EXPECT_EQ(set_.seekTo(100), Result::FileMissing);
  EXPECT_EQ(set_.fileCount(), 1u);
  EXPECT_EQ(set_.totalSize(), 100u);
  ASSERT_EQ(set_.rescan(), Result::Success);
  EXPECT_EQ(set_.totalSize(), 150u) << "a new scan finds it";
}

TEST_F(ImageFileSetTest, EmptyFilesArePassedOver) {
  writeImage("disk.zev", 0, 0);
  writeImage("disk.1", 0, 100);
  writeImage("disk.2", 100, 0);
  writeImage("disk.3", 100, 0);
  writeImage("disk.4", 100, 50);
  nameSet("disk.zev");
  set_.scan();
  EXPECT_EQ(set_.fileCount(), 5u);
  EXPECT_EQ(set_.totalSize(), 150u);
  EXPECT_EQ(set_.fileIndex(), 1u) << "position 0 lies in the first file that has bytes";

  ASSERT_EQ(set_.seekTo(100), Result::Success);
  // Position 100 is the end of disk.1 and also the start of the empty disk.2 and disk.3; it goes
  // to disk.4, which holds the byte.
  EXPECT_EQ(set_.fileIndex(), 4u);
  EXPECT_EQ(set_.filePosition(), 0u);

  ASSERT_EQ(set_.seekTo(0), Result::Success);
  // One read passes over both empty files; a read of 0 bytes at their end must not be taken for
  // the end of the stream.
  const ImageReadResult all = readAndCheck(0, 150);
  EXPECT_EQ(all.status, Result::Success);
  EXPECT_EQ(all.bytesRead, 150u);
  uint8_t byte = 0;
  EXPECT_EQ(set_.read(&byte, 1).status, Result::FileMissing);
}

TEST_F(ImageFileSetTest, PiecewiseReadsAcrossManyFilesKeepTheirPlace) {
  // Files larger than one operating-system request, of one byte, empty, and of exactly one
  // request, so that file ends fall at every kind of place within a piece.
  const uint64_t sizes[] = {17000, 1, 0, 40000, 333, ImageFileSet::ReadChunk};
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // total is the stream position where this file starts, so the pattern runs on across the
    // files.
    writeImage(i == 0 ? "disk.zev" : "disk." + std::to_string(i), total, sizes[i]);
    total += sizes[i];
  }
  nameSet("disk.zev");
  ASSERT_EQ(set_.seekTo(0), Result::Success);

  // No file size is a multiple of it by design of the table's listed numbers, so pieces straddle
  // file ends. The third piece starts at 15554 and takes 1446 bytes from disk.zev, 1 from disk.1,
  // none from disk.2 and 6330 from disk.3.
  const uint32_t piece = 7777;
  uint64_t position = 0;
  // The loop normally ends at the short last piece; the bound on the rounds stops it if the reads
  // make no progress.
  for (uint64_t round = 0; round <= total / piece + 1; ++round) {
    SCOPED_TRACE(position);
    const uint64_t left = total - position;
    const ImageReadResult result = readAndCheck(position, piece);
    ASSERT_EQ(result.bytesRead, std::min<uint64_t>(left, piece));
    position += result.bytesRead;
    EXPECT_EQ(set_.tell(), position);
    // A piece that ends exactly at the end of the stream still succeeds; the round after it would
    // get 0 bytes and FileMissing.
    if (left < piece) {
      EXPECT_EQ(result.status, Result::FileMissing);
      break;
    }
    ASSERT_EQ(result.status, Result::Success);
  }
  EXPECT_EQ(position, total);
  // No scan was made: reading to the end alone discovered all the files, the empty one included.
  EXPECT_EQ(set_.fileCount(), std::size(sizes));
  EXPECT_EQ(set_.totalSize(), total);
}

}  // namespace
}  // namespace brantis
