/*
 * Checks when a stored image manifest may stand in for a new computation, and which folder holds
 * such entries. The fixture writes an image, computes its manifest and stores it as the one entry
 * of a new folder. Each case then alters the image files or the entry and loads again through a
 * freshly gathered source, so the files are compared as they are now with what the entry recorded.
 * Further cases cover replacement, eviction, block devices and the choice of state folder from the
 * environment.
 */
#include "multicast/manifest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "manifest_test_support.h"

namespace brantis {
namespace {

// Names starting with a dot are skipped, which drops "." and "..". A folder that can't be opened
// gives an empty list, and the order is whatever readdir returns.
std::vector<std::string> entriesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder.c_str());
  for (dirent* item = directory != nullptr ? readdir(directory) : nullptr; item != nullptr;
       item = readdir(directory)) {
    if (item->d_name[0] != '.') {
      names.push_back(folder + "/" + item->d_name);
    }
  }
  if (directory != nullptr) {
    closedir(directory);
  }
  return names;
}

// The stop flag is a local that stays false, so the computation runs to its end or fails by
// itself.
bool computeInto(const ManifestSource& source, ImageManifest* manifest) {
  std::atomic<bool> stop{false};
  return computeManifest(ManifestJob{&source, 2, &stop, nullptr, nullptr}, manifest).outcome ==
         ManifestOutcome::Done;
}

// The block counts are compared first because they set the length of the later memcmp calls; the
// short circuit keeps those from reading past the shorter manifest.
bool sameManifest(const ImageManifest& a, const ImageManifest& b) {
  return a.blockCount() == b.blockCount() && a.imageSize() == b.imageSize() &&
         memcmp(a.imageDigest().bytes, b.imageDigest().bytes, Sha256::Size) == 0 &&
         memcmp(a.zeroFlags(), b.zeroFlags(), a.blockCount()) == 0 &&
         memcmp(a.blockDigests(), b.blockDigests(), a.blockCount() * Sha256::Size) == 0;
}

// One image, its manifest cached in a folder of its own, and a second image beside it.
class ManifestCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    cache = folder.path("cache");
    // Both levels are absent at this point, so makeFolders has to create the parent as well as the
    // last folder.
    ASSERT_TRUE(makeFolders((cache + "/deeper").c_str()));
    cache += "/deeper";
    paths = folder.writeImage(
        "image", {{{PieceKind::Data, MiB + 5}, {PieceKind::Hole, 2 * MiB}}, {{PieceKind::Data, 99}}});
    // The same file lengths as the first image, since MiB + 5 and a hole of 2 MiB also make 3 MiB
    // + 5, but different bytes from another seed. Sizes alone can't tell the two apart.
    other = folder.writeImage("other", {{{PieceKind::Data, 3 * MiB + 5}}, {{PieceKind::Data, 99}}}, 8);
    ASSERT_TRUE(source.gatherPaths(pointersTo(paths).data(), 2));
    ASSERT_TRUE(computeInto(source, &computed));
    uint32_t removed = 1;
    ASSERT_TRUE(storeCachedManifest(cache.c_str(), source, computed, &removed));
    EXPECT_EQ(removed, 0u);
    ASSERT_EQ(entriesIn(cache).size(), 1u);
    entry = entriesIn(cache)[0];
  }

  // Gathers the paths anew instead of using the fixture's source, which still describes the files
  // as they were in SetUp. The loaded manifest must also equal the one computed there, so an entry
  // that loads with other contents counts as a failure.
  bool loadsAgain() {
    ManifestSource now;
    ImageManifest loaded;
    return now.gatherPaths(pointersTo(paths).data(), 2) && loadCachedManifest(cache.c_str(), now, &loaded) &&
           sameManifest(loaded, computed);
  }

  ManifestFolder folder;
  std::string cache;
  std::vector<std::string> paths;
  std::vector<std::string> other;
  ManifestSource source;
  ImageManifest computed;
  std::string entry;
};

TEST_F(ManifestCacheTest, AnUntouchedImageIsReadFromItsEntry) { EXPECT_TRUE(loadsAgain()); }

struct Damage {
  const char* name;
  // A plain function outside the fixture, which is why the fixture's members are public.
  void (*act)(ManifestCacheTest& test);
};

// Flipping one bit changes the byte whatever it was, and the size stays the same. If the file
// can't be opened or has no byte at that offset, nothing is written.
void flipByte(const std::string& path, off_t at) {
  const int handle = open(path.c_str(), O_RDWR);
  uint8_t byte = 0;
  if (pread(handle, &byte, 1, at) == 1) {
    byte ^= 0x01;
    (void)!pwrite(handle, &byte, 1, at);
  }
  close(handle);
}

off_t sizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

const Damage Damages[] = {
    {"continuation_touched",
     [](ManifestCacheTest& test) {
       // Only the times change here, the bytes do not; the entry must be refused all the same.
       const timespec times[2] = {{2000, 0}, {2000, 0}};
       utimensat(AT_FDCWD, test.paths[1].c_str(), times, 0);
     }},
    {"first_file_rewritten_in_place", [](ManifestCacheTest& test) { flipByte(test.paths[0], 3); }},
    {"entry_truncated",
     [](ManifestCacheTest& test) { (void)!truncate(test.entry.c_str(), sizeOf(test.entry) - 1); }},
    {"entry_byte_in_a_block_digest_edited",
     [](ManifestCacheTest& test) { flipByte(test.entry, sizeOf(test.entry) - 40); }},
    {"entry_checksum_edited", [](ManifestCacheTest& test) { flipByte(test.entry, sizeOf(test.entry) - 1); }},
    {"entry_of_another_image_in_its_place",
     [](ManifestCacheTest& test) {
       ManifestSource source;
       ImageManifest manifest;
       // The other image's entry is stored in a separate folder and then renamed over the first
       // one. It arrives whole and undamaged, so only what it records about its image can show
       // that it doesn't belong there.
       const std::string elsewhere = test.folder.path("elsewhere");
       uint32_t removed = 0;
       if (source.gatherPaths(pointersTo(test.other).data(), 2) && computeInto(source, &manifest) &&
           makeFolders(elsewhere.c_str()) &&
           storeCachedManifest(elsewhere.c_str(), source, manifest, &removed)) {
         rename(entriesIn(elsewhere)[0].c_str(), test.entry.c_str());
       }
     }},
};

class DamagedEntries : public ManifestCacheTest, public ::testing::WithParamInterface<Damage> {};

// A new fixture is built for each parameter, so one kind of damage never carries over into the
// next case.
TEST_P(DamagedEntries, AreNeverUsed) {
  GetParam().act(*this);
  EXPECT_FALSE(loadsAgain());
}

INSTANTIATE_TEST_SUITE_P(Cache, DamagedEntries, ::testing::ValuesIn(Damages),
                         [](const ::testing::TestParamInfo<Damage>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(ManifestCacheTest, ANewStateOfTheSameFilesReplacesTheirEntry) {
  const timespec times[2] = {{3000, 0}, {3000, 0}};
  utimensat(AT_FDCWD, paths[0].c_str(), times, 0);
  ManifestSource now;
  ImageManifest manifest;
  ASSERT_TRUE(now.gatherPaths(pointersTo(paths).data(), 2));
  // The old entry must be refused first; otherwise the store below would prove nothing about
  // replacement.
  ASSERT_FALSE(loadCachedManifest(cache.c_str(), now, &manifest));
  ASSERT_TRUE(computeInto(now, &manifest));
  uint32_t removed = 0;
  ASSERT_TRUE(storeCachedManifest(cache.c_str(), now, manifest, &removed));
  // The path is the same as before, so new file times overwrite the entry instead of adding a
  // second one.
  EXPECT_EQ(entriesIn(cache), std::vector<std::string>{entry});
  // The comparison with the manifest from SetUp still holds because only the times moved, not the
  // bytes.
  EXPECT_TRUE(loadsAgain());
}

TEST_F(ManifestCacheTest, TheFolderKeepsTheMostRecentlyUsedEntries) {
  // The first entry was used long ago; then more images than the folder keeps.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  // Backdated before the loop, so this entry is older than those stored after it and is the first
  // to go.
  utimensat(AT_FDCWD, entry.c_str(), old, 0);
  uint32_t removedInAll = 0;
  for (uint32_t i = 0; i < ManifestCacheEntries + 2; ++i) {
    // Both the length and the seed depend on i, so the images differ from one another.
    const std::vector<std::string> image =
        folder.writeImage("more" + std::to_string(i), {{{PieceKind::Data, 10 + i}}}, i);
    ManifestSource more;
    ImageManifest manifest;
    ASSERT_TRUE(more.gatherPaths(pointersTo(image).data(), 1));
    ASSERT_TRUE(computeInto(more, &manifest));
    uint32_t removed = 0;
    ASSERT_TRUE(storeCachedManifest(cache.c_str(), more, manifest, &removed));
    removedInAll += removed;
  }
  EXPECT_EQ(entriesIn(cache).size(), ManifestCacheEntries);
  // The first entry and ManifestCacheEntries + 2 more make ManifestCacheEntries + 3 stored; with
  // ManifestCacheEntries kept, three were removed, the backdated one among them.
  EXPECT_EQ(removedInAll, 3u);
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
}

TEST(ManifestCacheBlockDevice, IsNeverCached) {
  std::string device;
  for (int i = 0; i < 8 && device.empty(); ++i) {
    const std::string name = "/dev/loop" + std::to_string(i);
    struct stat status {};
    // Takes the first loop device that exists and is readable by this user; without one the case
    // is skipped, not failed.
    if (stat(name.c_str(), &status) == 0 && S_ISBLK(status.st_mode) && access(name.c_str(), R_OK) == 0) {
      device = name;
    }
  }
  if (device.empty()) {
    GTEST_SKIP() << "no block device to look at";
  }
  ManifestFolder folder;
  ManifestSource source;
  const char* paths[] = {device.c_str()};
  ASSERT_TRUE(source.gatherPaths(paths, 1));
  EXPECT_TRUE(source.hasBlockDevice());
  ImageManifest manifest;
  // The manifest is sized and sealed without reading the device. It is complete in form, so the
  // refusal below is down to the source.
  ASSERT_TRUE(manifest.reset(source.totalSize()));
  ASSERT_TRUE(manifest.seal());
  uint32_t removed = 0;
  EXPECT_FALSE(storeCachedManifest(folder.folder().c_str(), source, manifest, &removed));
  EXPECT_TRUE(entriesIn(folder.folder()).empty());
  EXPECT_FALSE(loadCachedManifest(folder.folder().c_str(), source, &manifest));
}

// A null in one of the middle three fields means that the variable is unset for the case.
struct FolderChoice {
  const char* name;
  const char* configured;
  const char* stateDirectory;
  const char* xdgStateHome;
  const char* home;
  const char* chosen;  // null: none
};

// Rows go from the highest priority to the lowest. The configured folder and the service folder
// are used as they stand, the latter cut at the first colon, while the user folders get a
// subfolder appended. A relative XDG_STATE_HOME is passed over and HOME decides.
const FolderChoice Choices[] = {
    {"configured_first", "/srv/state", "/var/lib/brantis/a", "/x", "/home/u", "/srv/state"},
    {"service_state_folder", nullptr, "/var/lib/brantis/a", "/x", "/home/u", "/var/lib/brantis/a"},
    {"first_of_several_service_folders", nullptr, "/var/lib/one:/var/lib/two", nullptr, "/home/u",
     "/var/lib/one"},
    {"user_state_home", nullptr, nullptr, "/x/state", "/home/u", "/x/state/brantis"},
    {"relative_user_state_home_ignored", nullptr, nullptr, "state", "/home/u",
     "/home/u/.local/state/brantis"},
    {"home", nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/state/brantis"},
    {"nothing_known", nullptr, nullptr, nullptr, nullptr, nullptr},
};

class StateFolderChoice : public ::testing::TestWithParam<FolderChoice> {};

// Clearing matters as much as setting: the environment belongs to the whole process, so a value
// inherited from the shell or left by an earlier case would otherwise take part in the choice.
void setOrClear(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST_P(StateFolderChoice, FollowsTheOrderOfPlaces) {
  const FolderChoice& choice = GetParam();
  setOrClear("STATE_DIRECTORY", choice.stateDirectory);
  setOrClear("XDG_STATE_HOME", choice.xdgStateHome);
  setOrClear("HOME", choice.home);
  char folder[ManifestFolderCapacity];
  const bool chosen = chooseStateFolder(choice.configured, folder, sizeof folder);
  EXPECT_EQ(chosen, choice.chosen != nullptr);
  // The buffer is read only after a successful choice, and only when the row has a folder to
  // compare it with.
  if (chosen && choice.chosen != nullptr) {
    EXPECT_STREQ(folder, choice.chosen);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, StateFolderChoice, ::testing::ValuesIn(Choices),
                         [](const ::testing::TestParamInfo<FolderChoice>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace brantis
