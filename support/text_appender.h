// Building one UTF-16 text piece by piece in a caller's buffer: each piece is formatted after
// the text so far, and a piece that does not fit is cut, the text always terminated.
#pragma once

#include <cstdint>

#include "platform/wide_string.h"
#include "support/format_bounded.h"

namespace brantis {

class TextAppender {
 public:
  TextAppender(char16_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ != 0) {
      buffer_[0] = 0;
    }
  }

  template <typename... Arguments>
  void write(const char16_t* format, Arguments... arguments) {
    if (length_ + 1 >= capacity_) {
      return;
    }
    formatBounded(buffer_ + length_, capacity_ - length_, format, arguments...);
    length_ += static_cast<uint32_t>(wideLength(buffer_ + length_));
  }

 private:
  char16_t* buffer_;
  uint32_t capacity_;
  uint32_t length_ = 0;
};

}  // namespace brantis
