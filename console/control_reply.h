// What one operator command said, gathered for a control connection instead of going to the
// output: the reply's bytes, and whether the command answered with a refusal (its error line)
// rather than with what was asked for.
#pragma once

#include <cstddef>

namespace brantis {

class ControlReply {
 public:
  ControlReply() = default;
  ~ControlReply();
  ControlReply(const ControlReply&) = delete;
  ControlReply& operator=(const ControlReply&) = delete;

  // Appends a copy of the bytes; false when memory ran out (the reply is then incomplete
  // and stays so until clear).
  bool append(const char* text, size_t length);
  // The command refused: what it said is an error line.
  void markFailed() { failed_ = true; }

  const char* data() const { return bytes_; }
  size_t length() const { return length_; }
  bool failed() const { return failed_; }
  bool incomplete() const { return incomplete_; }

  // Empties the reply and gives its memory back.
  void clear();

 private:
  char* bytes_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
  bool incomplete_ = false;
};

}  // namespace brantis
