/*
 * Inverts one byte of an open file with a positioned read and write, so the descriptor's own file
 * offset stays put.
 */
#include "client/byte_flip.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace brantis {

int flipByte(int descriptor, uint64_t position) {
  const auto at = static_cast<off_t>(position);
  uint8_t byte = 0;
  errno = 0;
  if (pread(descriptor, &byte, 1, at) != 1) {
    return errno != 0 ? errno : EIO;
  }
  byte ^= 0xFF;
  if (pwrite(descriptor, &byte, 1, at) != 1) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace brantis
