#include "console/password_file.h"

#include <string.h>
#include <sys/stat.h>

#include "console/bounded_read.h"

namespace brantis {

char* readPasswordFile(const char* path, bool* othersMayRead) {
  size_t have = 0;
  mode_t mode = 0;
  char* line = readFileStart(path, MaxPasswordFileBytes, true, &have, &mode);
  *othersMayRead = (mode & (S_IRGRP | S_IROTH)) != 0;
  if (line != nullptr) {
    // What follows the first line is wiped as well: the block then holds the password alone.
    const size_t length = strcspn(line, "\r\n");
    explicit_bzero(line + length, have - length);
  }
  return line;
}

}  // namespace brantis
