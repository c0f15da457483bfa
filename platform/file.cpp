#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brantis {

namespace {

bool isReadableKind(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

}  // namespace

FileHandle openFileForReading(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return InvalidFileHandle;
  }
  // Non-blocking only for the open itself: a FIFO would otherwise wait for a writer before
  // we could see what it is and refuse it.
  int handle = -1;
  do {
    handle = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) {
    return InvalidFileHandle;
  }
  struct stat status {};
  int failure = 0;
  if (fstat(handle, &status) != 0) {
    failure = errno;
  } else if (!isReadableKind(status.st_mode)) {
    failure = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  } else {
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failure = errno;
    }
  }
  if (failure != 0) {
    close(handle);
    errno = failure;
    return InvalidFileHandle;
  }
  // Only a hint: a refusal changes nothing about what is read.
  posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
  return handle;
}

bool closeFileHandle(FileHandle handle) {
  if (handle < 0) {
    errno = EBADF;
    return false;
  }
  // On Linux EINTR still releases the descriptor, and nothing was written through it.
  return close(handle) == 0 || errno == EINTR;
}

bool readFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  // Every pass either moves on by at least one byte or ends the loop.
  while (done < count) {
    const uint64_t at = offset + done;
    if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    const ssize_t got = pread(handle, bytes + done, count - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<uint32_t>(got);
    *bytesRead = done;
  }
  return true;
}

namespace {

// The size of the file the status belongs to; a block device's size is asked of the device.
bool sizeOf(FileHandle handle, const struct stat& status, uint64_t* size) {
  if (S_ISBLK(status.st_mode)) {
    uint64_t deviceBytes = 0;
    if (ioctl(handle, BLKGETSIZE64, &deviceBytes) != 0) {
      return false;
    }
    *size = deviceBytes;
    return true;
  }
  if (status.st_size < 0) {
    errno = EINVAL;
    return false;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

void fillStamp(const struct stat& status, uint64_t size, FileStamp* stamp) {
  stamp->device = static_cast<uint64_t>(status.st_dev);
  stamp->inode = static_cast<uint64_t>(status.st_ino);
  stamp->size = size;
  stamp->modifiedSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  stamp->modifiedNanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  stamp->links = static_cast<uint64_t>(status.st_nlink);
  stamp->changedSeconds = static_cast<int64_t>(status.st_ctim.tv_sec);
  stamp->changedNanoseconds = static_cast<int64_t>(status.st_ctim.tv_nsec);
  stamp->mode = static_cast<uint32_t>(status.st_mode);
  stamp->owner = static_cast<uint32_t>(status.st_uid);
  stamp->group = static_cast<uint32_t>(status.st_gid);
}

}  // namespace

bool queryFileSize(FileHandle handle, uint64_t* size) {
  struct stat status {};
  return fstat(handle, &status) == 0 && sizeOf(handle, status, size);
}

bool queryFileStamp(FileHandle handle, FileStamp* stamp) {
  struct stat status {};
  uint64_t size = 0;
  if (fstat(handle, &status) != 0 || !sizeOf(handle, status, &size)) {
    return false;
  }
  fillStamp(status, size, stamp);
  return true;
}

bool queryPathStamp(const char* path, FileStamp* stamp) {
  struct stat status {};
  if (path == nullptr || stat(path, &status) != 0) {
    return false;
  }
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (S_ISBLK(status.st_mode)) {
    // A device's size is known only to a descriptor of it.
    const FileHandle handle = openFileForReading(path);
    const bool sized = handle != InvalidFileHandle && queryFileSize(handle, &size);
    if (handle != InvalidFileHandle) {
      close(handle);
    }
    if (!sized) {
      return false;
    }
  }
  fillStamp(status, size, stamp);
  return true;
}

bool isAbsentError(int error) { return error == ENOENT || error == ENOTDIR; }

bool isTransientOpenError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN || error == EBUSY ||
         error == ETXTBSY || error == EINTR;
}

}  // namespace brantis
