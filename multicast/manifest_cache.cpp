/*
 * Keeps computed manifests as files in a state folder, so that an unchanged set of files need not
 * be hashed again. An entry holds a key built from the files' stamps, the image digest, the zero
 * flags, the block digests and a checksum over all of these. Loading accepts an entry only if its
 * size, key, checksum and recomputed image digest all agree. Storing writes a temporary file,
 * renames it over the entry and then prunes the folder by modification time, which loading renews.
 */
#include "multicast/manifest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"

namespace brantis {

namespace {

constexpr char EntryMagic[8] = {'B', 'R', 'M', 'C', 'A', 'C', 'H', '1'};
constexpr char EntryPrefix[] = "manifest-";
constexpr char EntrySuffix[] = ".bin";
// Seven 64-bit stamp fields for each file, in the order writeKey() lays them down.
constexpr size_t FileKeyBytes = 7 * 8;
// Magic, file count, a zero field, block size and image size: 32 bytes.
constexpr size_t HeaderBytes = 8 + 4 + 4 + 8 + 8;
// A file name: the prefix, 16 hex digits and the suffix.
constexpr size_t EntryNameCapacity = 40;

// One file of three blocks takes 32 + 56 bytes of key, 32 of image digest, 3 * 33 of flags and
// block digests and 32 of checksum: 251 bytes.
bool entrySize(const ManifestSource& source, size_t* size) {
  const uint64_t blocks = manifestBlocksOf(source.totalSize());
  // The limit holds the per-block part to half of SIZE_MAX, which leaves ample room for adding the
  // fixed parts without overflow.
  if (blocks > (SIZE_MAX / 2) / (Sha256::Size + 1)) {
    return false;
  }
  *size = HeaderBytes + FileKeyBytes * source.count() + Sha256::Size +
          static_cast<size_t>(blocks) * (Sha256::Size + 1) + Sha256::Size;
  return true;
}

// The entry's bytes before its checksum, for the source's files as they are stamped.
void writeKey(const ManifestSource& source, uint8_t* into) {
  memcpy(into, EntryMagic, sizeof EntryMagic);
  writeLe32(into + 8, source.count());
  // Written out so that every byte of the key is defined, as matches() compares them all.
  writeLe32(into + 12, 0);
  writeLe64(into + 16, ManifestBlockSize);
  writeLe64(into + 24, source.totalSize());
  uint8_t* at = into + HeaderBytes;
  for (uint32_t i = 0; i < source.count(); ++i) {
    const FileStamp& stamp = source.stamp(i);
    const uint64_t fields[7] = {stamp.device,
                                stamp.inode,
                                stamp.size,
                                static_cast<uint64_t>(stamp.modifiedSeconds),
                                static_cast<uint64_t>(stamp.modifiedNanoseconds),
                                static_cast<uint64_t>(stamp.changedSeconds),
                                static_cast<uint64_t>(stamp.changedNanoseconds)};
    for (uint64_t field : fields) {
      writeLe64(at, field);
      at += 8;
    }
  }
}

size_t keyBytes(const ManifestSource& source) { return HeaderBytes + FileKeyBytes * source.count(); }

// The entry's name comes from the files' identities alone, so that a new state of the same
// files replaces the entry of the old one.
bool entryPath(const char* folder, const ManifestSource& source, char* path, size_t capacity) {
  Sha256Stream stream;
  for (uint32_t i = 0; i < source.count(); ++i) {
    stream.addLittleEndian64(source.stamp(i).device);
    stream.addLittleEndian64(source.stamp(i).inode);
  }
  Sha256 identity{};
  char hex[Sha256HexCapacity];
  if (!stream.finish(&identity)) {
    return false;
  }
  sha256ToHex(identity, hex);
  // Only the first 16 of the 64 digits go into the name. Should two sets share a name, the full
  // key in the entry still tells them apart, and the one stored later replaces the other.
  hex[16] = 0;
  const int written = snprintf(path, capacity, "%s/%s%s%s", folder, EntryPrefix, hex, EntrySuffix);
  return written > 0 && static_cast<size_t>(written) < capacity;
}

// The whole entry, through the platform's reader, which goes on after short reads.
bool readsWhole(int handle, uint8_t* into, size_t size) {
  uint32_t got = 0;
  // The reader takes a 32-bit count, so a larger entry is refused rather than read in part.
  return size <= UINT32_MAX && readFileAt(handle, 0, into, static_cast<uint32_t>(size), &got) && got == size;
}

bool writeWhole(int handle, const uint8_t* from, size_t size) {
  size_t done = 0;
  // Every pass moves on or ends the loop.
  while (done < size) {
    const ssize_t put = write(handle, from + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // A write that takes nothing counts as a failure, or the loop could go on forever.
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// The key buffer needs keyBytes(source) bytes. The cheap comparison comes first, so an entry for
// another state of the files is turned down without hashing it.
bool matches(const uint8_t* entry, size_t size, const ManifestSource& source, uint8_t* key) {
  writeKey(source, key);
  Sha256 checksum{};
  return memcmp(entry, key, keyBytes(source)) == 0 && sha256Of(entry, size - Sha256::Size, &checksum) &&
         memcmp(entry + size - Sha256::Size, checksum.bytes, Sha256::Size) == 0;
}

// Expects an entry whose size matches() was given and approved. On false the manifest may already
// be overwritten.
bool takeEntry(const uint8_t* entry, const ManifestSource& source, ImageManifest* manifest) {
  if (!manifest->reset(source.totalSize())) {
    return false;
  }
  const auto blocks = static_cast<size_t>(manifest->blockCount());
  const uint8_t* at = entry + keyBytes(source);
  Sha256 recorded{};
  memcpy(recorded.bytes, at, Sha256::Size);
  at += Sha256::Size;
  memcpy(manifest->zeroFlags(), at, blocks);
  at += blocks;
  memcpy(manifest->blockDigests(), at, blocks * Sha256::Size);
  // Sealing computes the image digest anew from the copied block digests, so the recorded one also
  // confirms that they belong together.
  return manifest->seal() && memcmp(manifest->imageDigest().bytes, recorded.bytes, Sha256::Size) == 0;
}

// At least one character must stand between prefix and suffix. Temporary files begin with a dot,
// so they do not pass and are not counted as entries.
bool isEntryName(const char* name) {
  const size_t length = strlen(name);
  const size_t prefix = sizeof EntryPrefix - 1;
  const size_t suffix = sizeof EntrySuffix - 1;
  return length > prefix + suffix && strncmp(name, EntryPrefix, prefix) == 0 &&
         strcmp(name + length - suffix, EntrySuffix) == 0;
}

struct EntryAge {
  int64_t seconds;
  int64_t nanoseconds;
  char name[EntryNameCapacity];
};

// Nanoseconds decide only between equal seconds: 5 s and 900 ns is older than 6 s and 0 ns.
bool isOlder(const EntryAge& a, const EntryAge& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}

// Drops the least recently used entries beyond the bound; the count of those dropped.
uint32_t pruneFolder(const char* folder) {
  DIR* directory = opendir(folder);
  if (directory == nullptr) {
    return 0;
  }
  // One more than the bound: the oldest of them goes each time the list is full.
  EntryAge kept[ManifestCacheEntries + 1];
  uint32_t count = 0;
  uint32_t removed = 0;
  const int folderHandle = dirfd(directory);
  // One pass per folder entry; readdir ends the loop.
  for (dirent* item = readdir(directory); item != nullptr; item = readdir(directory)) {
    struct stat status {};
    const size_t nameLength = strlen(item->d_name);
    // The length test keeps the copy below within the slot's name; at this point count is at most
    // the bound, so the slot exists.
    if (!isEntryName(item->d_name) || nameLength >= sizeof kept[count].name ||
        fstatat(folderHandle, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    EntryAge& slot = kept[count];
    slot.seconds = status.st_mtim.tv_sec;
    slot.nanoseconds = status.st_mtim.tv_nsec;
    memcpy(slot.name, item->d_name, nameLength + 1);
    if (++count <= ManifestCacheEntries) {
      continue;
    }
    uint32_t oldest = 0;
    // Dropping during the scan gives the same result as sorting everything: an entry that goes has
    // as many others at least as new as the bound allows. With a bound of 2 and times 5, 9 and 3,
    // the third fills the list and is the one to go.
    for (uint32_t i = 1; i < count; ++i) {
      if (isOlder(kept[i], kept[oldest])) {
        oldest = i;
      }
    }
    if (unlinkat(folderHandle, kept[oldest].name, 0) == 0) {
      ++removed;
    }
    // The last element fills the gap, as the list needs no order. This happens even if the unlink
    // failed, so the scan goes on with a free slot.
    kept[oldest] = kept[count - 1];
    --count;
  }
  closedir(directory);
  return removed;
}

}  // namespace

// The first source that is set decides, even if its path turns out not to fit; later ones are not
// tried then. Relative values of XDG_STATE_HOME and HOME are passed over.
bool chooseStateFolder(const char* configured, char* folder, size_t capacity) {
  int written = -1;
  const char* state = getenv("STATE_DIRECTORY");
  const char* xdg = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  if (configured != nullptr && configured[0] != 0) {
    written = snprintf(folder, capacity, "%s", configured);
  } else if (state != nullptr && state[0] != 0) {
    // A unit with several state folders lists them with colons: the first is ours.
    const char* colon = strchr(state, ':');
    // "/var/lib/a:/var/lib/b" gives a length of 10 and so "/var/lib/a".
    const int length = colon != nullptr ? static_cast<int>(colon - state) : static_cast<int>(strlen(state));
    written = snprintf(folder, capacity, "%.*s", length, state);
  } else if (xdg != nullptr && xdg[0] == '/') {
    written = snprintf(folder, capacity, "%s/brantis", xdg);
  } else if (home != nullptr && home[0] == '/') {
    written = snprintf(folder, capacity, "%s/.local/state/brantis", home);
  }
  // snprintf returns the length the whole text needs, so a result of capacity or more means that
  // the path was cut.
  return written > 0 && static_cast<size_t>(written) < capacity;
}

bool makeFolders(const char* folder) {
  char path[ManifestFolderCapacity];
  const int written = snprintf(path, sizeof path, "%s", folder);
  if (written <= 0 || static_cast<size_t>(written) >= sizeof path) {
    errno = ENAMETOOLONG;
    return false;
  }
  // One pass per character of the path.
  for (char* at = path + 1; *at != 0; ++at) {
    if (*at != '/') {
      continue;
    }
    *at = 0;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      return false;
    }
    *at = '/';
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat status {};
  // EEXIST also comes from a plain file of that name, so the type is checked here. stat follows
  // links, which lets a link to a folder pass.
  if (stat(path, &status) != 0) {
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return access(path, W_OK | X_OK) == 0;
}

bool loadCachedManifest(const char* folder, const ManifestSource& source, ImageManifest* manifest) {
  char path[ManifestFolderCapacity + EntryNameCapacity];
  size_t size = 0;
  // A block device can change while its stamp stays the same, so a matching key would prove
  // nothing about its contents.
  if (source.hasBlockDevice() || !entrySize(source, &size) || !entryPath(folder, source, path, sizeof path)) {
    return false;
  }
  const int handle = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (handle < 0) {
    return false;
  }
  struct stat status {};
  auto* entry = static_cast<uint8_t*>(allocate(size));
  auto* key = static_cast<uint8_t*>(allocate(keyBytes(source)));
  // The order matters: the size is confirmed before the read, the read fills what matches()
  // examines, and the manifest is touched only by an entry that passed.
  bool loaded = entry != nullptr && key != nullptr && fstat(handle, &status) == 0 &&
                S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == size &&
                readsWhole(handle, entry, size) && matches(entry, size, source, key) &&
                takeEntry(entry, source, manifest);
  if (loaded) {
    // Its modification time is when it was last used: the bound drops the least used first.
    futimens(handle, nullptr);
  }
  close(handle);
  release(key);
  release(entry);
  return loaded;
}

// The manifest must be sealed and belong to this source: the buffer is sized from the source's
// total size, while the copies below use the manifest's block count.
bool storeCachedManifest(const char* folder, const ManifestSource& source, const ImageManifest& manifest,
                         uint32_t* removed) {
  *removed = 0;
  char path[ManifestFolderCapacity + EntryNameCapacity];
  char temporary[ManifestFolderCapacity + EntryNameCapacity];
  size_t size = 0;
  if (source.hasBlockDevice() || !entrySize(source, &size) || !entryPath(folder, source, path, sizeof path)) {
    errno = EINVAL;
    return false;
  }
  // The temporary file lies in the same folder as the entry, because rename cannot move a file
  // between file systems.
  const int written = snprintf(temporary, sizeof temporary, "%s/.manifest-XXXXXX", folder);
  auto* entry = static_cast<uint8_t*>(allocate(size));
  if (written <= 0 || static_cast<size_t>(written) >= sizeof temporary || entry == nullptr) {
    release(entry);
    errno = ENOMEM;
    return false;
  }
  const auto blocks = static_cast<size_t>(manifest.blockCount());
  writeKey(source, entry);
  uint8_t* at = entry + keyBytes(source);
  memcpy(at, manifest.imageDigest().bytes, Sha256::Size);
  at += Sha256::Size;
  memcpy(at, manifest.zeroFlags(), blocks);
  at += blocks;
  memcpy(at, manifest.blockDigests(), blocks * Sha256::Size);
  Sha256 checksum{};
  bool stored = sha256Of(entry, size - Sha256::Size, &checksum);
  memcpy(entry + size - Sha256::Size, checksum.bytes, Sha256::Size);
  const int handle = stored ? mkostemp(temporary, O_CLOEXEC) : -1;
  if (handle < 0) {
    stored = false;
  } else {
    stored = writeWhole(handle, entry, size);
    const int error = errno;
    // close comes first in the chain so that the descriptor is closed even after a failed write.
    // The rename replaces an old entry in one step, so a reader opens either the old or the new
    // one.
    stored = close(handle) == 0 && stored && rename(temporary, path) == 0;
    if (!stored) {
      // Taken before unlink, which may set errno itself.
      const int failure = errno != 0 ? errno : error;
      unlink(temporary);
      errno = failure;
    }
  }
  release(entry);
  // Pruning after the rename lets the new entry count towards the bound.
  if (stored) {
    *removed = pruneFolder(folder);
  }
  return stored;
}

}  // namespace brantis
