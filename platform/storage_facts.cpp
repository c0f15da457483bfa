#include "platform/storage_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.h"

namespace brantis {

namespace {

// Bytes of one unit of st_blocks.
constexpr uint64_t StatBlockBytes = 512;

// The folder a new file of that name would be created in, in `folder` (at least the path's
// length plus two bytes).
void folderOf(const char* path, char* folder) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == path) {
    std::strcpy(folder, "/");
  } else {
    const size_t length = static_cast<size_t>(slash - path);
    std::memcpy(folder, path, length);
    folder[length] = 0;
  }
}

}  // namespace

int queryStorage(const char* path, StorageFacts* out) {
  *out = StorageFacts{};
  struct stat status;
  const char* measured = path;
  char* folder = nullptr;
  if (stat(path, &status) == 0) {
    out->exists = true;
    out->regularFile = S_ISREG(status.st_mode);
    out->allocatedBytes = static_cast<uint64_t>(status.st_blocks) * StatBlockBytes;
  } else if (errno != ENOENT) {
    return errno;
  } else {
    folder = static_cast<char*>(allocate(std::strlen(path) + 2));
    if (folder == nullptr) {
      return ENOMEM;
    }
    folderOf(path, folder);
    measured = folder;
  }
  out->writable = faccessat(AT_FDCWD, measured, W_OK, AT_EACCESS) == 0;
  struct statvfs room;
  const int result = statvfs(measured, &room) == 0 ? 0 : errno;
  if (result == 0) {
    // Root may also take the blocks kept back for it.
    const uint64_t blocks = geteuid() == 0 ? room.f_bfree : room.f_bavail;
    out->freeBytes = blocks * static_cast<uint64_t>(room.f_frsize);
  }
  release(folder);
  return result;
}

}  // namespace brantis
