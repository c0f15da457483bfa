#include "support/format_bounded.h"

#include "platform/wide_format.h"

namespace brantis {

int formatBounded(char16_t* buffer, uint32_t capacity, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formatBoundedV(buffer, capacity, format, arguments);
  va_end(arguments);
  return result;
}

int formatBoundedV(char16_t* buffer, uint32_t capacity, const char16_t* format, va_list arguments) {
  if (buffer == nullptr || capacity == 0) {
    return -1;
  }
  // The formatter always terminates and cuts; a text of capacity characters or more did not fit.
  const int length = formatWideV(buffer, capacity, format, arguments);
  if (length < 0 || static_cast<uint32_t>(length) >= capacity) {
    return -1;
  }
  return length;
}

}  // namespace brantis
