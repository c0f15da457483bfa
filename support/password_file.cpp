#include "support/password_file.h"

#include <string.h>
#include <sys/stat.h>

#include "platform/memory.h"
#include "support/bounded_read.h"

namespace brantis {

PasswordFileRead readPasswordFile(const char* path) {
  PasswordFileRead read{nullptr, PasswordFileProblem::Unreadable, "", false};
  size_t have = 0;
  mode_t mode = 0;
  char* block = readFileStart(path, MaxPasswordFileBytes, true, &have, &mode, &read.reason);
  read.othersMayRead = (mode & (S_IRGRP | S_IROTH)) != 0;
  if (block == nullptr) {
    return read;
  }
  size_t length = 0;
  while (length < have && block[length] != '\r' && block[length] != '\n' && block[length] != 0) {
    ++length;
  }
  const bool holdsNul = length < have && block[length] == 0;
  if (holdsNul || length == 0) {
    explicit_bzero(block, have);
    release(block);
    read.problem = holdsNul ? PasswordFileProblem::HoldsNul : PasswordFileProblem::Empty;
    return read;
  }
  // What follows the first line is wiped as well: the block then holds the password alone.
  explicit_bzero(block + length, have - length);
  read.line = block;
  read.problem = PasswordFileProblem::None;
  return read;
}

}  // namespace brantis
