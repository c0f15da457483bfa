// What a session must pass before the server takes clients: packet sizes at and beyond both
// limits, and image sets that are absent, empty, unreadable, or fine.
#include "multicast/start_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "multicast/image_file_set.h"

namespace brantis {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t Capacity = StartReasonCapacity;

struct PacketSizeCase {
  uint32_t size;
  StartCheck check;
  const char16_t* shown;  // in the reason; null when passed
};

TEST(StartChecks, PacketSizesMustFitAHeaderAByteAndOneUdpPayload) {
  const PacketSizeCase cases[] = {
      {8, StartCheck::PacketSizeUnusable, u"Packet size 8 cannot be used"},
      {9, StartCheck::Passed, nullptr},
      {1472, StartCheck::Passed, nullptr},
      {65507, StartCheck::Passed, nullptr},
      {65508, StartCheck::PacketSizeUnusable, u"Packet size 65508 cannot be used"},
      {0, StartCheck::PacketSizeUnusable, u"Packet size 0 cannot be used"},
      {UINT32_MAX, StartCheck::PacketSizeUnusable, u"Packet size -1 cannot be used"},
  };
  for (const PacketSizeCase& test : cases) {
    SCOPED_TRACE(test.size);
    std::vector<char16_t> reason(Capacity, u'?');
    reason[0] = 0;
    EXPECT_EQ(checkPacketSize(test.size, reason.data(), Capacity), test.check);
    const std::u16string text(reason.data());
    if (test.shown == nullptr) {
      EXPECT_TRUE(text.empty());
    } else {
      EXPECT_EQ(text.rfind(test.shown, 0), 0u) << std::string(text.begin(), text.end());
      EXPECT_NE(text.find(u"65507"), std::u16string::npos) << "the reason gives the limits";
    }
  }
}

// Files of the set by name and size; a size below 0 makes a folder of that name.
struct LayoutCase {
  const char* what;
  std::vector<std::pair<std::string, int64_t>> files;
  StartCheck check;
  const char16_t* reasonStart;  // before the first file name; null when passed
  const char* named;            // the file the reason names
  const char16_t* reasonEnd;
};

class StartChecksOnImages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "start-checks-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void lay(const LayoutCase& layout) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::create_directory(folder_);
    for (const auto& [name, size] : layout.files) {
      if (size < 0) {
        fs::create_directory(folder_ / name);
        continue;
      }
      std::ofstream out(folder_ / name, std::ios::binary);
      const std::vector<char> bytes(static_cast<size_t>(size), 'i');
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }

  fs::path folder_;
};

TEST_F(StartChecksOnImages, AnImageMustHoldBytesAndEveryFileThatIsThereMustBeReadable) {
  const LayoutCase cases[] = {
      {"one file", {{"img.zev", 100}}, StartCheck::Passed, nullptr, nullptr, nullptr},
      {"empty files before bytes",
       {{"img.zev", 0}, {"img.1", 7}},
       StartCheck::Passed,
       nullptr,
       nullptr,
       nullptr},
      {"no first file",
       {{"img.1", 100}},
       StartCheck::ImageNotFound,
       u"Image file ",
       "img.zev",
       u" not found: nothing to image."},
      {"an empty image",
       {{"img.zev", 0}},
       StartCheck::ImageEmpty,
       u"Image ",
       "img.zev",
       u" holds no bytes: nothing to image."},
      {"only empty files",
       {{"img.zev", 0}, {"img.1", 0}},
       StartCheck::ImageEmpty,
       u"Image ",
       "img.zev",
       u" holds no bytes: nothing to image."},
      {"a folder as continuation",
       {{"img.zev", 100}, {"img.1", -1}, {"img.2", 100}},
       StartCheck::ImageUnreadable,
       u"Image file ",
       "img.1",
       u" cannot be read (it is a folder)."},
      {"a folder as first file",
       {{"img.zev", -1}},
       StartCheck::ImageUnreadable,
       u"Image file ",
       "img.zev",
       u" cannot be read (it is a folder)."},
  };
  for (const LayoutCase& layout : cases) {
    SCOPED_TRACE(layout.what);
    lay(layout);
    ImageFileSet files;
    ASSERT_EQ(files.setFileName((folder_ / "img.zev").u16string().c_str()), Result::Success);
    std::vector<char16_t> reason(Capacity, 0);
    CriticalSectionHold hold(files.criticalSection);
    EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity), layout.check);
    const std::u16string text(reason.data());
    if (layout.reasonStart == nullptr) {
      EXPECT_TRUE(text.empty());
      EXPECT_TRUE(files.isWatching());
      continue;
    }
    EXPECT_EQ(text, layout.reasonStart + (folder_ / layout.named).u16string() + layout.reasonEnd);
  }
}

TEST_F(StartChecksOnImages, TheCheckTakesTheFilesAsTheyAreNotAsAnEarlierScanFoundThem) {
  lay({"", {{"img.zev", 100}}, StartCheck::Passed, nullptr, nullptr, nullptr});
  ImageFileSet files;
  ASSERT_EQ(files.setFileName((folder_ / "img.zev").u16string().c_str()), Result::Success);
  files.scan();
  fs::resize_file(folder_ / "img.zev", 0);
  std::vector<char16_t> reason(Capacity, 0);
  CriticalSectionHold hold(files.criticalSection);
  EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity), StartCheck::ImageEmpty);
}

}  // namespace
}  // namespace brantis
