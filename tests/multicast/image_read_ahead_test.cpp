// The read-ahead window of the image file set: every readAhead is checked against a plain
// read on a second set of the same files, step by step (status, count, bytes, position, file
// and errno), over file ends, the image end, moves between reads and failing reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "multicast/image_file_set.h"
#include "multicast/multicast_test_support.h"

namespace brantis {
namespace {

using namespace test_support;

class ImageReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeTempFolder("brantis-read-ahead");
    ASSERT_FALSE(folder_.empty());
    plain_.openRetryDelayMilliseconds = 1;
    ahead_.openRetryDelayMilliseconds = 1;
  }
  void TearDown() override {
    failingOffset = UINT64_MAX;
    for (const std::string& path : written_) {
      std::remove(path.c_str());
    }
    std::remove(folder_.c_str());
  }

  // Files "<stem>.img", "<stem>.1", ... holding the image's bytes from patternStart on.
  void writeFiles(const std::string& stem, const std::vector<uint64_t>& sizes, uint64_t patternStart = 0) {
    uint64_t at = patternStart;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string path = folder_ + "/" + stem + ".";
      path += i == 0 ? "img" : std::to_string(i);
      std::vector<uint8_t> bytes(sizes[i]);
      for (uint64_t k = 0; k < sizes[i]; ++k) {
        bytes[k] = imageByte(at + k);
      }
      at += sizes[i];
      FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr) << path;
      // An empty vector may have no storage to hand to fwrite.
      ASSERT_TRUE(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
      ASSERT_EQ(std::fclose(file), 0);
      written_.push_back(path);
    }
  }

  void name(const std::string& stem) {
    const std::string path = folder_ + "/" + stem + ".img";
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(plain_.setFileName(wide.c_str()), Result::Success);
    ASSERT_EQ(ahead_.setFileName(wide.c_str()), Result::Success);
    plain_.scan();
    ahead_.scan();
  }

  void expectSameState() {
    EXPECT_EQ(ahead_.tell(), plain_.tell());
    EXPECT_EQ(ahead_.fileIndex(), plain_.fileIndex());
    EXPECT_EQ(ahead_.filePosition(), plain_.filePosition());
    EXPECT_EQ(ahead_.isOpen(), plain_.isOpen());
    EXPECT_EQ(ahead_.lastReadError(), plain_.lastReadError());
  }

  // One datagram's read on both sets; the bytes are checked against the image's pattern
  // from patternStart on. Returns the plain read's result.
  ImageReadResult readBoth(uint32_t count, uint64_t patternStart = 0) {
    const uint64_t position = plain_.tell();
    std::vector<uint8_t> plainBytes(count + 1, 0xEE);
    std::vector<uint8_t> aheadBytes(count + 1, 0xEE);
    const ImageReadResult plain = plain_.read(plainBytes.data(), count);
    const ImageReadResult ahead = ahead_.readAhead(aheadBytes.data(), count);
    EXPECT_EQ(ahead.status, plain.status);
    EXPECT_EQ(ahead.bytesRead, plain.bytesRead);
    EXPECT_EQ(aheadBytes[count], 0xEE) << "bytes written past the request";
    for (uint32_t k = 0; k < plain.bytesRead && k < ahead.bytesRead; ++k) {
      if (aheadBytes[k] != imageByte(patternStart + position + k) || plainBytes[k] != aheadBytes[k]) {
        ADD_FAILURE() << "wrong byte at image position " << position + k;
        break;
      }
    }
    expectSameState();
    return plain;
  }

  // Datagrams of `count` bytes from the current position until the image ends or a read
  // fails; returns how many were whole.
  uint32_t readToTheEnd(uint32_t count, uint64_t bound) {
    uint32_t whole = 0;
    for (uint64_t round = 0; round < bound; ++round) {
      SCOPED_TRACE(testing::Message() << "datagram " << round << " at " << plain_.tell());
      const ImageReadResult result = readBoth(count);
      if (result.status != Result::Success || result.bytesRead < count) {
        return whole;
      }
      ++whole;
    }
    ADD_FAILURE() << "the image did not end";
    return whole;
  }

  std::string folder_;
  std::vector<std::string> written_;
  ImageFileSet plain_;
  ImageFileSet ahead_;
};

// A first file, one shorter than a datagram, an empty one and a last one that ends inside
// the window: file ends fall inside datagrams, at their edges and inside windows.
const std::vector<uint64_t> ManyFiles = {5000, 1000, 0, 7321};
constexpr uint64_t ManyFilesTotal = 13321;

TEST_F(ImageReadAheadTest, SequentialDatagramsMatchPlainReadsOverFileEndsAndTheImageEnd) {
  writeFiles("disk", ManyFiles);
  name("disk");
  const size_t windows[] = {1, 700, 1000, 1464, 4096, ImageFileSet::ReadAheadBytes};
  const uint32_t counts[] = {1, 100, 1000, 1464, 5000, 8972};
  for (size_t window : windows) {
    ASSERT_TRUE(ahead_.reserveReadAhead(window));
    for (uint32_t count : counts) {
      SCOPED_TRACE(testing::Message() << "window " << window << ", datagram " << count);
      ASSERT_EQ(plain_.seekTo(0), Result::Success);
      ASSERT_EQ(ahead_.seekTo(0), Result::Success);
      EXPECT_EQ(readToTheEnd(count, ManyFilesTotal + 2), ManyFilesTotal / count);
      EXPECT_EQ(plain_.tell(), ManyFilesTotal);
      // Standing at the end, a further datagram finds nothing on both.
      readBoth(count);
    }
  }
}

// The moves the other users of the set make between two datagrams: a data request on the
// session thread (seek, read, put the position back), a recast moving the sender within or
// across files, and a new image under the same window.
TEST_F(ImageReadAheadTest, MovesBetweenDatagramsNeverServeBytesOfAnotherPlace) {
  writeFiles("disk", ManyFiles);
  writeFiles("other", {9000}, 77);
  name("disk");
  ASSERT_TRUE(ahead_.reserveReadAhead(4096));
  ASSERT_EQ(plain_.seekTo(0), Result::Success);
  ASSERT_EQ(ahead_.seekTo(0), Result::Success);

  enum Kind { Datagram, DataRequest, MoveTo, SeekTo };
  struct Step {
    Kind kind;
    uint64_t position;  // where a request reads or a move goes
    uint32_t count;     // bytes a datagram or a request reads
  };
  const Step steps[] = {
      {Datagram, 0, 1464},    {DataRequest, 100, 500},   {Datagram, 0, 1464}, {DataRequest, 4900, 300},
      {Datagram, 0, 1464},    {MoveTo, 200, 0},          {Datagram, 0, 1464}, {MoveTo, 3000, 0},
      {Datagram, 0, 1464},    {DataRequest, 6500, 2000}, {Datagram, 0, 1464}, {MoveTo, 5500, 0},
      {Datagram, 0, 1464},    {Datagram, 0, 1464},       {MoveTo, 4999, 0},   {Datagram, 0, 1464},
      {SeekTo, 2 * 1464, 0},  {Datagram, 0, 1464},       {MoveTo, 13000, 0},  {Datagram, 0, 1464},
      {DataRequest, 0, 1464}, {Datagram, 0, 1464},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    switch (step.kind) {
      case Datagram:
        readBoth(step.count);
        break;
      case DataRequest:
        for (ImageFileSet* set : {&plain_, &ahead_}) {
          const uint64_t saved = set->tell();
          ASSERT_EQ(set->seekTo(step.position), Result::Success);
          std::vector<uint8_t> bytes(step.count);
          EXPECT_EQ(set->read(bytes.data(), step.count).bytesRead, step.count);
          ASSERT_EQ(set->moveTo(saved), Result::Success);
        }
        expectSameState();
        break;
      case MoveTo:
        ASSERT_EQ(plain_.moveTo(step.position), Result::Success);
        ASSERT_EQ(ahead_.moveTo(step.position), Result::Success);
        expectSameState();
        break;
      case SeekTo:
        ASSERT_EQ(plain_.seekTo(step.position), Result::Success);
        ASSERT_EQ(ahead_.seekTo(step.position), Result::Success);
        expectSameState();
        break;
    }
  }

  // Another image at the same offsets: the window of the old one must not answer.
  name("other");
  ASSERT_TRUE(ahead_.hasReadAhead());
  ASSERT_EQ(plain_.seekTo(1464), Result::Success);
  ASSERT_EQ(ahead_.seekTo(1464), Result::Success);
  readBoth(1464, 77);
}

TEST_F(ImageReadAheadTest, AFailingReadIsReportedAtTheDatagramThatReachesIt) {
  writeFiles("disk", {20000});
  name("disk");
  plain_.readAt = readFailingAt;
  ahead_.readAt = readFailingAt;
  const uint32_t count = 1464;
  const uint64_t failures[] = {0, 1, 1463, 1464, 5000, 4096 + 100, 8 * 1464, 19999};
  const size_t windows[] = {4096, 16384, ImageFileSet::ReadAheadBytes};
  for (size_t window : windows) {
    ASSERT_TRUE(ahead_.reserveReadAhead(window));
    for (uint64_t failure : failures) {
      SCOPED_TRACE(testing::Message() << "window " << window << ", failing at " << failure);
      failingOffset = UINT64_MAX;
      ASSERT_EQ(plain_.seekTo(0), Result::Success);
      ASSERT_EQ(ahead_.seekTo(0), Result::Success);
      failingOffset = failure;
      EXPECT_EQ(readToTheEnd(count, 20000 / count + 2), failure / count);
      EXPECT_EQ(ahead_.lastReadError(), EIO);
      // A retry from where the failure left the set fails again on both.
      const ImageReadResult again = readBoth(count);
      EXPECT_EQ(again.status, Result::ReadFailed);
    }
  }
}

TEST_F(ImageReadAheadTest, WithoutTheWindowsMemoryReadsAreThePlainOnes) {
  writeFiles("disk", ManyFiles);
  name("disk");
  ASSERT_TRUE(ahead_.reserveReadAhead(4096));
  // A size no allocation can meet: the earlier window is gone as well.
  EXPECT_FALSE(ahead_.reserveReadAhead(SIZE_MAX));
  EXPECT_FALSE(ahead_.hasReadAhead());
  ASSERT_EQ(plain_.seekTo(0), Result::Success);
  ASSERT_EQ(ahead_.seekTo(0), Result::Success);
  EXPECT_EQ(readToTheEnd(1464, ManyFilesTotal), ManyFilesTotal / 1464);
  ahead_.releaseReadAhead();
  EXPECT_FALSE(ahead_.hasReadAhead());
}

}  // namespace
}  // namespace brantis
