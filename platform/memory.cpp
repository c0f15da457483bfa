#include "platform/memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/wide_string.h"

namespace brantis {

void* allocate(size_t bytes) {
  // No object may exceed PTRDIFF_MAX; such a request (an overflowed size) fails here.
  if (bytes > PTRDIFF_MAX) {
    return nullptr;
  }
  // A zero-byte request still yields a distinct block, so null always means failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* reallocate(void* block, size_t bytes) {
  if (bytes > PTRDIFF_MAX) {
    return nullptr;
  }
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void release(void* block) { std::free(block); }

size_t wideBytesFor(size_t count) {
  if (count >= SIZE_MAX / sizeof(char16_t)) {
    return SIZE_MAX;
  }
  return (count + 1) * sizeof(char16_t);
}

char16_t* duplicateString(const char16_t* text) {
  const size_t length = wideLength(text);
  auto* copy = static_cast<char16_t*>(allocate(wideBytesFor(length)));
  if (copy == nullptr) {
    return nullptr;
  }
  if (length != 0) {
    std::memcpy(copy, text, length * sizeof(char16_t));
  }
  copy[length] = 0;
  return copy;
}

}  // namespace brantis
