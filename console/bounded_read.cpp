/*
 * Reads the start of a file into a new block that passes to the caller, or gives null with errno
 * set. readInto does the reading; readFileStart wraps it with the descriptor, the block and the
 * error handling. After a failure past the open, errno is set last, because the cleanup calls may
 * change it.
 */
#include "console/bounded_read.h"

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
    // Bytes that came in the same read after the line feed stay in the block and count in the
    // length.
    if (toLineEnd && memchr(buffer, '\n', have) != nullptr) {
      break;
    }
  }
  *length = have;
  return !failed;
}

}  // namespace

char* readFileStart(const char* path, size_t capacity, bool toLineEnd, size_t* length, mode_t* mode) {
  *length = 0;
  *mode = 0;
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return nullptr;
  }
  struct stat status {};
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    *mode = status.st_mode;
  }
  auto* block = static_cast<char*>(allocate(capacity + 1));
  if (block == nullptr) {
    close(descriptor);
    errno = ENOMEM;
    return nullptr;
  }
  size_t have = 0;
  const int error = readInto(descriptor, block, capacity, toLineEnd, &have) ? 0 : errno;
  close(descriptor);
  if (error != 0) {
    // Part of a secret may have arrived before the failure; unlike memset, this wipe is not
    // optimised away.
    explicit_bzero(block, have);
    release(block);
    errno = error;
    return nullptr;
  }
  block[have] = 0;
  *length = have;
  return block;
}

}  // namespace brantis
