#include "support/bounded_read.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory.h"

namespace brantis {

namespace {

// False with errno set when a read failed; *length counts what arrived.
bool readInto(int descriptor, char* buffer, size_t capacity, bool toLineEnd, size_t* length) {
  size_t have = 0;
  bool failed = false;
  while (have < capacity && !failed) {
    const ssize_t got = read(descriptor, buffer + have, capacity - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    failed = got < 0;
    if (got <= 0) {
      break;
    }
    have += static_cast<size_t>(got);
    if (toLineEnd && memchr(buffer, '\n', have) != nullptr) {
      break;
    }
  }
  *length = have;
  return !failed;
}

// What kind of file the mode says, for a file that is not a regular one.
const char* notRegularReason(mode_t mode) {
  if (S_ISDIR(mode)) {
    return strerror(EISDIR);
  }
  if (S_ISFIFO(mode)) {
    return "it is a FIFO, not a regular file";
  }
  if (S_ISCHR(mode)) {
    return "it is a character device, not a regular file";
  }
  if (S_ISBLK(mode)) {
    return "it is a block device, not a regular file";
  }
  if (S_ISSOCK(mode)) {
    return "it is a socket, not a regular file";
  }
  return "it is not a regular file";
}

}  // namespace

char* readFileStart(const char* path, size_t capacity, bool toLineEnd, size_t* length, mode_t* mode,
                    const char** reason) {
  *length = 0;
  *mode = 0;
  // The name is looked at before it is opened: opening a FIFO waits for a writer, and opening
  // some devices does something by itself. The open file is looked at again, in case the name
  // was replaced in between.
  struct stat status {};
  if (stat(path, &status) != 0) {
    *reason = strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = notRegularReason(status.st_mode);
    return nullptr;
  }
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    *reason = strerror(errno);
    return nullptr;
  }
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    *reason = S_ISREG(status.st_mode) ? strerror(errno) : notRegularReason(status.st_mode);
    close(descriptor);
    return nullptr;
  }
  *mode = status.st_mode;
  auto* block = static_cast<char*>(allocate(capacity + 1));
  if (block == nullptr) {
    close(descriptor);
    *reason = strerror(ENOMEM);
    return nullptr;
  }
  size_t have = 0;
  const int error = readInto(descriptor, block, capacity, toLineEnd, &have) ? 0 : errno;
  close(descriptor);
  if (error != 0) {
    explicit_bzero(block, have);
    release(block);
    *reason = strerror(error);
    return nullptr;
  }
  block[have] = 0;
  *length = have;
  return block;
}

}  // namespace brantis
