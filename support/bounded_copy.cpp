/*
 * Checks the count before each read, so a source without a terminator is read for at most maxCount
 * bytes.
 */
#include "support/bounded_copy.h"

namespace brantis {

char* copyBounded(char* destination, const char* source, uint32_t maxCount) {
  if (maxCount == 0) {
    return destination;
  }
  uint32_t copied = 0;
  while (copied < maxCount && source[copied] != '\0') {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied] = '\0';
  return destination;
}

}  // namespace brantis
