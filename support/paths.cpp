/*
 * Works on UTF-16 paths in place, handing back pointers into the text instead of copies.
 * findFileName locates the last part, findExtension searches only that part, and ensureExtension
 * uses the dot found there to choose between leaving, appending and overwriting.
 */
#include "support/paths.h"

#include "platform/wide_string.h"

namespace brantis {

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isDriveLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

}  // namespace

bool findFileName(const char16_t* path, const char16_t** part) {
  // Static, so the pointer handed out for a null path stays readable after the return.
  static const char16_t empty[1] = {0};
  if (path == nullptr) {
    *part = empty;
    return false;
  }
  const char16_t* start = path;
  for (const char16_t* p = path; *p != 0; ++p) {
    if (isSeparator(*p)) {
      start = p + 1;
    }
  }
  if (start == path && isDriveLetter(path[0]) && path[1] == u':') {
    start = path + 2;
  }
  *part = start;
  return *start != 0;
}

bool findExtension(const char16_t* path, const char16_t** extension) {
  const char16_t* part = nullptr;
  findFileName(path, &part);
  const char16_t* dot = nullptr;
  const char16_t* p = part;
  // Starting at the file name keeps dots in folder names out: "a.b\c" has no extension.
  for (; *p != 0; ++p) {
    if (*p == u'.') {
      dot = p;
    }
  }
  *extension = dot != nullptr ? dot : p;
  return dot != nullptr;
}

int ensureExtension(char16_t* path, uint32_t capacity, const char16_t* extension) {
  const size_t pathLength = wideLength(path);
  const size_t extensionLength = wideLength(extension);
  size_t total = pathLength + extensionLength;
  size_t insertAt = pathLength;

  const char16_t* present = nullptr;
  if (path != nullptr && findExtension(path, &present)) {
    if (wideCompareIgnoreAsciiCase(present, extension) == 0) {
      return 1;
    }
    // "shot." with ".png" writes from index 4 and totals 8 characters, not 9. Any other differing
    // extension is appended to: "a.jpg" becomes "a.jpg.png".
    if (present[1] == 0) {
      // A lone dot is replaced by the wanted extension's own dot.
      insertAt = static_cast<size_t>(present - path);
      total -= 1;
    }
  }
  if (total == 0) {
    return 1;
  }
  // Equality fails too, because the terminator needs a place.
  if (total >= capacity || path == nullptr) {
    return 0;
  }
  for (size_t i = 0; i <= extensionLength; ++i) {
    path[insertAt + i] = extension != nullptr && i < extensionLength ? extension[i] : 0;
  }
  return 1;
}

}  // namespace brantis
