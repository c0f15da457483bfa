// What a session must pass before the server takes clients: packet sizes at and beyond both
// limits, image sets that are absent, empty, unreadable, fine or with a gap in their files,
// port settings, and the multicast range.
#include "multicast/start_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../socket_address_support.h"
#include "multicast/image_file_set.h"

namespace brantis {
namespace {

namespace fs = std::filesystem;

// Counted in char16_t units, not bytes; the reason buffers below are all this long.
constexpr uint32_t Capacity = StartReasonCapacity;

struct PacketSizeCase {
  uint32_t size;
  StartCheck check;
  const char16_t* shown;  // in the reason; null when passed
};

// The smallest size that passes is 9, a header of 8 bytes and one byte of data. The largest is
// 65507, what an IPv4 packet of 65535 bytes leaves after 20 bytes of IP header and 8 of UDP
// header.
TEST(StartChecks, PacketSizesMustFitAHeaderAByteAndOneUdpPayload) {
  // Each limit is tried together with its neighbour outside the range. UINT32_MAX appears as -1
  // because the reason prints the size as a signed number.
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
    // Only the first unit is zero: a check that passes may leave the buffer alone and it still
    // reads as empty, while a reason has to bring its own terminator.
    std::vector<char16_t> reason(Capacity, u'?');
    reason[0] = 0;
    EXPECT_EQ(checkPacketSize(test.size, reason.data(), Capacity), test.check);
    const std::u16string text(reason.data());
    if (test.shown == nullptr) {
      EXPECT_TRUE(text.empty());
    } else {
      // With position 0, rfind looks at the start of the text only, so this asks whether the
      // reason begins with the expected words.
      EXPECT_EQ(text.rfind(test.shown, 0), 0u) << std::string(text.begin(), text.end());
      // The size 65508 does not contain these digits, so they can only come from the limit being
      // named.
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

// Gives each test a temporary folder of its own. The tests fill it through lay(), which a test
// with several cases calls once for each.
class StartChecksOnImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the letters it chose over the X's in place, so the text must be writable, and
    // folder_ may be taken from it only after the call.
    std::string templ = (fs::temp_directory_path() / "start-checks-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
  }
  void TearDown() override {
    // With an error code given, a removal that fails does not throw out of the tear-down.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Empties the folder before filling it, so that no file of the case before can change the
  // result; the path stays the same. Only the files of the layout are read, which is why callers
  // may leave its other fields null.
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
      // A size of 0 writes nothing, but opening the stream has already made the file, so an empty
      // file is there.
      const std::vector<char> bytes(static_cast<size_t>(size), 'i');
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }

  fs::path folder_;
};

// An image is looked for by its name with .zev added: a first file not found names that rule,
// and when the file is there under the name without .zev, the reason says so and the fix
// renames it (its continuation files already have the names the set reads).
TEST_F(StartChecksOnImages, AFirstFileNotFoundSaysHowTheImageIsLookedForAndWhatToDo) {
  struct NotFoundCase {
    const char* what;
    std::string configured;  // the name the set is given, in the folder
    std::vector<std::pair<std::string, int64_t>> files;
    std::string bare;  // the file named without .zev that is there; empty when none is
  };
  // The extension counts in either case, as room1.ZEV shows. A lone room1.1 is not the file room1,
  // so there is nothing to rename and the plain advice is expected.
  const NotFoundCase cases[] = {
      {"room1.img given, room1.img there",
       "room1.img.zev",
       {{"room1.img", 100}, {"room1.img.1", 10}},
       "room1.img"},
      {"room1 given, room1 there", "room1.zev", {{"room1", 100}}, "room1"},
      {"an uppercase extension", "room1.ZEV", {{"room1", 100}}, "room1"},
      {"nothing there", "room1.img.zev", {}, ""},
      {"only a continuation file", "room1.zev", {{"room1.1", 100}}, ""},
      {"a name the shell would split", "room 1's.zev", {{"room 1's", 100}}, "room 1's"},
  };
  const std::u16string rule =
      u"an image's first file ends in .zev, and a name given without .zev is looked for with .zev added";
  for (const NotFoundCase& test : cases) {
    SCOPED_TRACE(test.what);
    lay({test.what, test.files, StartCheck::ImageNotFound, nullptr, nullptr, nullptr});
    const std::u16string first = (folder_ / test.configured).u16string();
    ImageFileSet files;
    ASSERT_EQ(files.setFileName(first.c_str()), Result::Success);
    std::vector<char16_t> reason(Capacity, 0);
    std::vector<char16_t> fix(FindingFixCapacity, 0);
    // Taken after the name is set and before the check, and held while the check works on the set.
    // Being declared after the set, it is also destroyed before it.
    const ImageFileSet::Access hold(files);
    // The buffer for the fix is optional: the tests that look at the reason alone leave it out.
    EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity, fix.data()), StartCheck::ImageNotFound);
    // This part is expected in every case; the sentence about the file without .zev is added only
    // when that file is there.
    std::u16string expectedReason = u"Image file " + first + u" not found: nothing to image.";
    std::u16string expectedFix = u"name the image's first file (" + rule + u")";
    if (!test.bare.empty()) {
      const std::u16string bare = (folder_ / test.bare).u16string();
      expectedReason += u" " + bare + u" is there, but " + rule + u": it was looked for as " + first + u".";
      // The one name here that needs quotes has a space, so looking for a space is enough. The
      // folder's path is not looked at: the test relies on it needing no quotes itself.
      const bool quoted = test.bare.find(' ') != std::string::npos;
      // Nothing can be escaped inside single quotes, so an apostrophe closes the quote, adds an
      // escaped one and opens the quote again: room 1's.zev ends up as room 1'\''s.zev between its
      // outer quotes.
      const auto word = [&](const std::u16string& name) {
        if (!quoted) {
          return name;
        }
        std::u16string escaped = u"'";
        for (const char16_t unit : name) {
          escaped += unit == u'\'' ? std::u16string(u"'\\''") : std::u16string(1, unit);
        }
        return escaped + u"'";
      };
      expectedFix = u"rename it: mv " + word(bare) + u" " + word(first);
    }
    EXPECT_EQ(std::u16string(reason.data()), expectedReason);
    EXPECT_EQ(std::u16string(fix.data()), expectedFix);
  }
}

// Fails the way an open without permission does, with an invalid handle and EACCES in errno. It
// ignores the name, so each file it is asked for is refused.
FileHandle refuseWithoutPermission(const char*) {
  errno = EACCES;
  return InvalidFileHandle;
}

// A file the server's user may not read (root reads any, so the refusal is the open's) is named
// with the bits that let any user read it, as the service's own user needs.
TEST_F(StartChecksOnImages, AFileThatMayNotBeReadNamesTheBitsThatLetAnyUserReadIt) {
  // The file is really there and holds bytes, so only the replaced open can make the check fail.
  // The space in its name makes the expected command need quotes.
  lay({"one file", {{"room 1.zev", 100}}, StartCheck::Passed, nullptr, nullptr, nullptr});
  const std::u16string first = (folder_ / "room 1.zev").u16string();
  ImageFileSet files;
  ASSERT_EQ(files.setFileName(first.c_str()), Result::Success);
  // The open is a member of the set, so replacing it here leaves the sets of other tests as they
  // are.
  files.openForReading = refuseWithoutPermission;
  std::vector<char16_t> reason(Capacity, 0);
  std::vector<char16_t> fix(FindingFixCapacity, 0);
  const ImageFileSet::Access hold(files);
  EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity, fix.data()), StartCheck::ImageUnreadable);
  EXPECT_EQ(std::u16string(reason.data()),
            u"Image file " + first + u" cannot be read (no permission to read it).");
  // The bit on the file is not enough by itself: a user also needs the search bit on each folder
  // of the path to reach it.
  EXPECT_EQ(std::u16string(fix.data()),
            u"let other users read it: chmod o+r '" + first + u"', and o+x on each folder above it");
}

TEST_F(StartChecksOnImages, AnImageMustHoldBytesAndEveryFileThatIsThereMustBeReadable) {
  // Continuation files replace .zev by a number, so img.1 follows img.zev. What counts is the
  // bytes of the whole set: an empty first file passes when img.1 holds 7 bytes. A folder in the
  // place of a file is an error, not the end of the set.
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
    const ImageFileSet::Access hold(files);
    EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity), layout.check);
    const std::u16string text(reason.data());
    if (layout.reasonStart == nullptr) {
      EXPECT_TRUE(text.empty());
      // Passing is more than having no reason: the set must also be watching its files once the
      // check is done.
      EXPECT_TRUE(files.isWatching());
      // The fields for the reason are null in a case that passes, so the comparison below must not
      // be reached.
      continue;
    }
    EXPECT_EQ(text, layout.reasonStart + (folder_ / layout.named).u16string() + layout.reasonEnd);
  }
}

// The scan sees 100 bytes and the file is then cut to none. A check that relied on the scan would
// pass; this one has to look again and find the image empty.
TEST_F(StartChecksOnImages, TheCheckTakesTheFilesAsTheyAreNotAsAnEarlierScanFoundThem) {
  lay({"", {{"img.zev", 100}}, StartCheck::Passed, nullptr, nullptr, nullptr});
  ImageFileSet files;
  ASSERT_EQ(files.setFileName((folder_ / "img.zev").u16string().c_str()), Result::Success);
  files.scan();
  fs::resize_file(folder_ / "img.zev", 0);
  std::vector<char16_t> reason(Capacity, 0);
  const ImageFileSet::Access hold(files);
  EXPECT_EQ(checkImageSet(files, true, reason.data(), Capacity), StartCheck::ImageEmpty);
}

// Files laid out, and the file a gap leaves unserved with the one missing before it (null
// when there is no gap to find).
struct GapCase {
  const char* what;
  std::vector<std::pair<std::string, int64_t>> files;
  const char* unserved;
  const char* missing;
};

TEST_F(StartChecksOnImages, AContinuationFileAfterAGapBlocksAndIsNamedWithTheMissingOne) {
  // With img.zev alone, the first file missing is img.1. The search still finds img.17 but not
  // img.18, so a file further off goes unnoticed and the finding is Ok. In a gap after img.1, the
  // missing file named is img.2.
  const GapCase cases[] = {
      {"one file", {{"img.zev", 10}}, nullptr, nullptr},
      {"a whole set", {{"img.zev", 10}, {"img.1", 10}, {"img.2", 10}}, nullptr, nullptr},
      {"the first continuation missing", {{"img.zev", 10}, {"img.2", 10}}, "img.2", "img.1"},
      {"one in the middle missing", {{"img.zev", 10}, {"img.1", 10}, {"img.3", 10}}, "img.3", "img.2"},
      {"the furthest one looked for", {{"img.zev", 10}, {"img.17", 10}}, "img.17", "img.1"},
      {"beyond the look-ahead", {{"img.zev", 10}, {"img.18", 10}}, nullptr, nullptr},
  };
  for (const GapCase& test : cases) {
    SCOPED_TRACE(test.what);
    lay({"", test.files, StartCheck::Passed, nullptr, nullptr, nullptr});
    ImageFileSet files;
    ASSERT_EQ(files.setFileName((folder_ / "img.zev").u16string().c_str()), Result::Success);
    std::vector<char16_t> reason(Capacity, 0);
    auto findings = std::make_unique<FindingList>();
    const ImageFileSet::Access hold(files);
    // A gap does not fail this check, which passes for each layout here; it is noteImageGap that
    // reports the gap as blocking.
    ASSERT_EQ(checkImageSet(files, true, reason.data(), Capacity), StartCheck::Passed);
    noteImageGap(files, *findings);
    // One finding is added in either case: a set without a gap gets an Ok entry rather than none.
    ASSERT_EQ(findings->count(), 1u);
    const std::u16string text((*findings)[0].text);
    if (test.unserved == nullptr) {
      EXPECT_EQ((*findings)[0].severity, FindingSeverity::Ok);
      continue;
    }
    EXPECT_EQ((*findings)[0].severity, FindingSeverity::Blocking);
    const std::u16string unserved = (folder_ / test.unserved).u16string();
    EXPECT_EQ(text, u"Image file " + unserved + u" is there, but " + (folder_ / test.missing).u16string() +
                        u" before it is missing: the image would end at the gap and " + unserved +
                        u" would not be served.");
  }
}

struct PortCase {
  uint32_t port;
  int socketType;
  FindingSeverity severity;
  const char16_t* text;
};

TEST(StartChecks, APortSettingMustBeAPort) {
  // Port 0 is fine although the range named starts at 1, because it leaves the choice to the
  // system. The row for 65535 gives 0 as socket type and expects a text about the number alone.
  // UINT32_MAX is shown as -1 but is refused for being above 65535.
  const PortCase cases[] = {
      {0, SOCK_STREAM, FindingSeverity::Ok, u"The TCP port is chosen by the system at start."},
      {65535, 0, FindingSeverity::Ok, u"The TCP port 65535 is a port."},
      {65536, 0, FindingSeverity::Blocking, u"The TCP port 65536 is not a port: ports go from 1 to 65535."},
      {99999, SOCK_STREAM, FindingSeverity::Blocking,
       u"The TCP port 99999 is not a port: ports go from 1 to 65535."},
      {UINT32_MAX, SOCK_STREAM, FindingSeverity::Blocking,
       u"The TCP port -1 is not a port: ports go from 1 to 65535."},
  };
  for (const PortCase& test : cases) {
    SCOPED_TRACE(test.port);
    auto findings = std::make_unique<FindingList>();
    // The setting's name is passed without an article and appears in both the text and the fix,
    // which put their own words around it.
    notePort(*findings, u"TCP port", test.port, test.socketType);
    ASSERT_EQ(findings->count(), 1u);
    EXPECT_EQ((*findings)[0].severity, test.severity);
    EXPECT_EQ(std::u16string((*findings)[0].text), test.text);
    if (test.severity == FindingSeverity::Blocking) {
      EXPECT_EQ(std::u16string((*findings)[0].fix), u"set the TCP port to a number from 1 to 65535");
    }
  }
}

TEST(StartChecks, APortAnotherProgramHoldsBlocksAndNamesTheSettingToChange) {
  uint32_t port = 0;
  const int holder = test_support::holdWildcardPort(SOCK_DGRAM, &port);
  ASSERT_GE(holder, 0);
  auto findings = std::make_unique<FindingList>();
  // The type must be that of the holder's socket: UDP and TCP ports are separate, so a stream
  // socket would not run into a port held for datagrams.
  notePort(*findings, u"resolver port", port, SOCK_DGRAM);
  // Closed only after notePort has met the held port, yet before the assertions, so that one that
  // ends the test does not leave the descriptor open.
  close(holder);
  ASSERT_EQ(findings->count(), 1u);
  EXPECT_EQ((*findings)[0].severity, FindingSeverity::Blocking);
  const std::string digits = std::to_string(port);
  // The digits are ASCII, so copying them one by one into char16_t units gives the same number as
  // text.
  const std::u16string shown = u"The resolver port " + std::u16string(digits.begin(), digits.end());
  EXPECT_EQ(std::u16string((*findings)[0].text),
            shown + u" is in use by another program: the server cannot take it.");
  // Only the start of the fix is compared, the part that names the setting; what follows it is
  // left open.
  EXPECT_EQ(std::u16string((*findings)[0].fix).rfind(u"change the resolver port setting", 0), 0u);
}

TEST(StartChecks, TheMulticastRangeIsTheGroupsOfBothFamilies) {
  const std::pair<const char*, bool> cases[] = {
      {"239.198.10.10", true}, {"224.0.0.1", true}, {"223.255.255.255", false}, {"240.0.0.1", false},
      {"127.0.0.1", false},    {"ff15::1", true},   {"fe80::1", false},         {"::ffff:239.1.2.3", false},
  };
  for (const auto& [text, multicast] : cases) {
    SCOPED_TRACE(text);
    // Only the family and the address are filled in; the port stays zero, as the answer does not
    // depend on it.
    sockaddr_storage address{};
    // A colon marks the text as IPv6, which also sends the mapped address down that branch in
    // spite of its dots.
    if (std::strchr(text, ':') == nullptr) {
      address.ss_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr), 1);
    } else {
      address.ss_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr), 1);
    }
    EXPECT_EQ(isMulticastAddress(address), multicast);
  }
}

}  // namespace
}  // namespace brantis
