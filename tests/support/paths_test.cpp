/*
 * Checks how file names and extensions are found in UTF-16 paths and how a default extension is
 * added. The two find functions report success in their result and hand back a pointer through an
 * argument, which the tests require to be set even when nothing was found. ensureExtension edits
 * the caller's buffer in place, so its tests first copy each path into a writable array and then
 * check both the result and the text left behind.
 */
#include "support/paths.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace brantis {
namespace {

// found is false exactly where part is empty: a path that ends in a separator or a drive prefix,
// or has no characters, names no file.
struct FileNameCase {
  const char16_t* path;
  const char16_t* part;
  bool found;
};

TEST(Paths, FindFileNameTakesThePartAfterTheLastSeparatorOrDrive) {
  const FileNameCase cases[] = {
      {u"C:\\images\\disk.zev", u"disk.zev", true},
      {u"/srv/images/disk.zev", u"disk.zev", true},
      {u"C:\\mixed/dirs\\file", u"file", true},
      {u"\\\\server\\share\\file", u"file", true},
      {u"C:disk", u"disk", true},
      {u"7:disk", u"disk", true},
      {u"C:", u"", false},
      {u"C:\\dir\\", u"", false},
      {u"plain", u"plain", true},
      // Only a single leading letter or digit makes a drive prefix.
      {u"AB:x", u"AB:x", true},
      {u"", u"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const FileNameCase& c = cases[i];
    const char16_t* part = nullptr;
    EXPECT_EQ(findFileName(c.path, &part), c.found);
    // The pointer must be set even for a path without a file name. Building a string from a null
    // pointer is undefined, so this has to stop the test before the next line.
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), c.part);
  }
  // There is no path to point into here, yet the caller must still get a readable, empty text.
  const char16_t* part = nullptr;
  EXPECT_FALSE(findFileName(nullptr, &part));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part[0], 0);
}

TEST(Paths, FindExtensionLooksOnlyAtTheFileNamePart) {
  struct Case {
    const char16_t* path;
    const char16_t* extension;
    bool found;
  };
  // The dot in "images.old" belongs to a directory and does not count. Of several dots the last
  // one decides, so "archive.tar.gz" gives ".gz". A lone dot at the end counts as found, with "."
  // as the extension.
  const Case cases[] = {
      {u"C:\\images.old\\disk", u"", false}, {u"C:\\dir\\", u"", false},
      {u"archive.tar.gz", u".gz", true},     {u"C:\\images\\disk.", u".", true},
      {u"/srv/x.y/disk.zev", u".zev", true}, {u"", u"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const char16_t* extension = nullptr;
    EXPECT_EQ(findExtension(c.path, &extension), c.found);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(std::u16string(extension), c.extension);
    // "None found" points at the end of the path itself, not at some other empty text.
    if (!c.found) {
      // This compares addresses, not texts: the pointer must equal the path's start plus its
      // length, so a caller can append at that place.
      EXPECT_EQ(extension, c.path + std::u16string(c.path).size());
    }
  }
}

TEST(Paths, EnsureExtensionAddsReplacesALoneDotOrKeeps) {
  struct Case {
    const char16_t* path;
    const char16_t* result;
  };
  // "DISK.ZEV" is kept, so the comparison ignores case. Another extension is not replaced:
  // "disk.bak" gets ".zev" after it.
  const Case cases[] = {
      {u"disk", u"disk.zev"},
      {u"disk.", u"disk.zev"},
      {u"DISK.ZEV", u"DISK.ZEV"},
      {u"disk.bak", u"disk.bak.zev"},
      {u"C:\\images.old\\disk", u"C:\\images.old\\disk.zev"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    char16_t buffer[64] = {};
    // copy() writes no terminator; the zeros the buffer was filled with supply it. The bound of 63
    // keeps the last unit zero.
    std::u16string(c.path).copy(buffer, 63);
    EXPECT_EQ(ensureExtension(buffer, 64, u".zev"), 1);
    EXPECT_EQ(std::u16string(buffer), c.result);
  }
}

// The result with its terminator must fit: "disk.zev" needs 9 characters.
TEST(Paths, EnsureExtensionLeavesThePathAloneWhenTheResultWouldNotFit) {
  char16_t buffer[16] = u"disk";
  EXPECT_EQ(ensureExtension(buffer, 8, u".zev"), 0);
  EXPECT_EQ(std::u16string(buffer), u"disk");
  EXPECT_EQ(ensureExtension(buffer, 9, u".zev"), 1);
  EXPECT_EQ(std::u16string(buffer), u"disk.zev");

  char16_t dotted[16] = u"disk.";
  // The lone dot is replaced, so "disk." needs 4 + 4 + 1 = 9 units, the same as "disk". With 8 the
  // dot must still be there afterwards, so the room has to be checked before anything is changed.
  EXPECT_EQ(ensureExtension(dotted, 8, u".zev"), 0);
  EXPECT_EQ(std::u16string(dotted), u"disk.");
  EXPECT_EQ(ensureExtension(dotted, 9, u".zev"), 1);
  EXPECT_EQ(std::u16string(dotted), u"disk.zev");
}

TEST(Paths, EnsureExtensionWithEmptyOrMissingInputs) {
  char16_t empty[8] = {};
  // An empty extension succeeds without a change. The next call relies on that: the path is still
  // empty, and the result is the extension alone.
  EXPECT_EQ(ensureExtension(empty, 8, u""), 1);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(ensureExtension(empty, 8, u".zev"), 1);
  EXPECT_EQ(std::u16string(empty), u".zev");

  char16_t path[8] = u"disk";
  // A null extension is treated as nothing to add and succeeds, whereas a null path fails.
  EXPECT_EQ(ensureExtension(path, 8, nullptr), 1);
  EXPECT_EQ(std::u16string(path), u"disk");
  EXPECT_EQ(ensureExtension(nullptr, 8, u".zev"), 0);
}

}  // namespace
}  // namespace brantis
