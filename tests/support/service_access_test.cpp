// What keeps the service unit's own user, which has no rights of its own, from an image file:
// the bits for other users on the file and on each folder up to /, and the places the unit's
// sandbox hides. Each is named with the command that mends it.
#include "support/service_access.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace brantis {
namespace {

std::string narrow(const char16_t* text) {
  std::string bytes;
  for (const char16_t* unit = text; *unit != 0; ++unit) {
    bytes.push_back(static_cast<char>(*unit));
  }
  return bytes;
}

struct Noted {
  FindingSeverity severity;
  std::string text;
  std::string fix;
};

// The findings about `path` whose text names `within` (the folders above it are the host's).
std::vector<Noted> notedFor(const std::string& path, const std::string& within) {
  auto findings = std::make_unique<FindingList>();
  noteServiceAccess(*findings, path.c_str());
  std::vector<Noted> noted;
  for (uint32_t index = 0; index < findings->count(); ++index) {
    const Finding& finding = (*findings)[index];
    const std::string text = narrow(finding.text);
    const std::string fix = narrow(finding.fix);
    if (fix.find(within) != std::string::npos || text.find(within + " ") != std::string::npos) {
      noted.push_back({finding.severity, text, fix});
    }
  }
  return noted;
}

std::string realFolder(const char* pattern) {
  std::string made(pattern);
  if (mkdtemp(made.data()) == nullptr) {
    return "";
  }
  char* canonical = realpath(made.c_str(), nullptr);
  const std::string result = canonical != nullptr ? canonical : "";
  free(canonical);
  return result;
}

// Where the bits are judged: neither under /tmp nor under a home folder, which the unit hides
// (and where a build tree, this test's own folder, may well be), but searchable by anyone.
constexpr const char* VisibleScratch = "/dev/shm/service-access-XXXXXX";

struct ModeCase {
  const char* what;
  const char* folder;  // made in the scratch folder
  mode_t folderMode;
  mode_t fileMode;
  std::vector<std::string> fixes;  // with FOLDER and FILE for the quoted names
};

void replaceAll(std::string& text, const std::string& word, const std::string& by) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
}

TEST(ServiceAccess, TheBitsForOtherUsersOnTheFileAndItsFoldersAreNamedWithTheirFix) {
  const std::string scratch = realFolder(VisibleScratch);
  if (scratch.empty()) {
    GTEST_SKIP() << "no scratch folder could be made in /dev/shm";
  }
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  const ModeCase cases[] = {
      {"readable by anyone", "open", 0755, 0644, {}},
      {"a file 0600", "private-file", 0755, 0600, {"chmod o+r FILE"}},
      {"a folder without o+x", "closed", 0750, 0644, {"chmod o+x FOLDER"}},
      {"a folder with o+x only", "searchable", 0711, 0604, {}},
      {"both", "closed-both", 0700, 0640, {"chmod o+x FOLDER", "chmod o+r FILE"}},
      {"a name the shell would split", "it's a room", 0700, 0644, {"chmod o+x 'FOLDER'"}},
  };
  for (const ModeCase& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string folder = scratch + "/" + test.folder;
    const std::string file = folder + "/room1.zev";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(file) << "image";
    ASSERT_EQ(chmod(file.c_str(), test.fileMode), 0);
    ASSERT_EQ(chmod(folder.c_str(), test.folderMode), 0);
    const std::vector<Noted> noted = notedFor(file, folder);
    ASSERT_EQ(noted.size(), test.fixes.size());
    for (size_t index = 0; index < noted.size(); ++index) {
      std::string fix = test.fixes[index];
      std::string quotedFolder = folder;
      replaceAll(quotedFolder, "'", "'\\''");
      replaceAll(fix, "FOLDER", fix.find('\'') != std::string::npos ? quotedFolder : folder);
      replaceAll(fix, "FILE", file);
      EXPECT_EQ(noted[index].severity, FindingSeverity::Blocking);
      EXPECT_EQ(noted[index].fix, fix);
      EXPECT_NE(noted[index].text.find(file), std::string::npos) << noted[index].text;
    }
    chmod(folder.c_str(), 0755);
    unlink(file.c_str());
    rmdir(folder.c_str());
  }
  EXPECT_TRUE(notedFor(scratch + "/missing.zev", scratch).empty());
  rmdir(scratch.c_str());
}

// The files of an image share their folder: a folder closed to others is named once.
TEST(ServiceAccess, AFolderOfSeveralImageFilesIsNamedOnce) {
  const std::string scratch = realFolder(VisibleScratch);
  if (scratch.empty()) {
    GTEST_SKIP() << "no scratch folder could be made in /dev/shm";
  }
  const std::vector<std::string> files = {scratch + "/room1.zev", scratch + "/room1.1", scratch + "/room1.2"};
  for (const std::string& file : files) {
    std::ofstream(file) << "image";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  }
  ASSERT_EQ(chmod(scratch.c_str(), 0700), 0);
  auto findings = std::make_unique<FindingList>();
  for (const std::string& file : files) {
    noteServiceAccess(*findings, file.c_str());
  }
  uint32_t named = 0;
  for (uint32_t index = 0; index < findings->count(); ++index) {
    named += narrow((*findings)[index].fix) == "chmod o+x " + scratch ? 1 : 0;
  }
  EXPECT_EQ(named, 1u);
  chmod(scratch.c_str(), 0755);
  for (const std::string& file : files) {
    unlink(file.c_str());
  }
  rmdir(scratch.c_str());
}

TEST(ServiceAccess, AFileWhereTheUnitsSandboxHidesItIsRefused) {
  const std::string scratch = realFolder("/tmp/service-access-XXXXXX");
  ASSERT_FALSE(scratch.empty());
  const std::string file = scratch + "/room1.zev";
  std::ofstream(file) << "image";
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const std::vector<Noted> noted = notedFor(file, file);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].severity, FindingSeverity::Blocking);
  EXPECT_EQ(noted[0].text,
            "Image file " + file + " is where the unit's PrivateTmp=yes hides it from the service.");
  EXPECT_EQ(noted[0].fix, "move the image to a folder of its own, such as /srv/brantis");
  unlink(file.c_str());
  rmdir(scratch.c_str());
}

}  // namespace
}  // namespace brantis
