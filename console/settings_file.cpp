#include "console/settings_file.h"

#include <errno.h>

#include <cstring>

#include "platform/memory.h"
#include "support/bounded_read.h"

namespace brantis {

namespace {

// The carriage return counts as a blank, so lines ending in CR LF are trimmed like the rest.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// [begin, end) without the blanks at either end.
void trim(const char*& begin, const char*& end) {
  while (begin < end && isBlank(*begin)) {
    ++begin;
  }
  while (end > begin && isBlank(end[-1])) {
    --end;
  }
}

// Where the line's comment begins: a '#' at its start or after a blank; end when none.
const char* commentStart(const char* begin, const char* end) {
  for (const char* at = begin; at < end; ++at) {
    // A '#' inside a word stays: "a#b" is kept whole, while "a #b" is cut after the blank.
    if (*at == '#' && (at == begin || isBlank(at[-1]))) {
      return at;
    }
  }
  return end;
}

// Whether [at, end) holds nothing but blanks and, after a blank or at once, a comment.
bool onlyBlanksOrComment(const char* at, const char* end) {
  const char* rest = at;
  while (rest < end && isBlank(*rest)) {
    ++rest;
  }
  return rest == end || *rest == '#';
}

// A value that opens with a quote (double or single) is the text up to the first closing quote
// of the same kind after which the line holds only blanks or a comment, so that a '#' or a quote
// inside it is text. value points at the opening quote; false when no such quote closes it.
bool takeQuoted(const char*& value, const char*& end, const char* lineEnd) {
  const char quote = *value;
  for (const char* at = value + 1; at < lineEnd; ++at) {
    if (*at == quote && onlyBlanksOrComment(at + 1, lineEnd)) {
      ++value;
      end = at;
      return true;
    }
  }
  return false;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

SettingsFile::~SettingsFile() { release(text_); }

bool SettingsFile::load(const char* path, const char** reason) {
  // One byte more than allowed is read, to tell a file of MaxBytes from a larger one.
  size_t have = 0;
  mode_t mode = 0;
  char* text = readFileStart(path, MaxBytes + 1, false, &have, &mode, reason);
  if (text == nullptr) {
    return false;
  }
  if (have > MaxBytes) {
    release(text);
    *reason = strerror(EFBIG);
    return false;
  }
  take(text, have);
  return true;
}

bool SettingsFile::assign(const char* text, size_t length) {
  auto* copy = static_cast<char*>(allocate(length + 1));
  if (copy == nullptr) {
    return false;
  }
  // Copied before take() frees the old buffer, so text may point into it.
  memcpy(copy, text, length);
  take(copy, length);
  return true;
}

void SettingsFile::take(char* text, size_t length) {
  release(text_);
  text_ = text;
  length_ = length;
  cursor_ = 0;
  line_ = 0;
}

SettingsLine SettingsFile::next(SettingsEntry* entry, const char** reason) {
  // A byte-order mark before the first line is no part of it.
  if (cursor_ == 0 && length_ >= 3 && memcmp(text_, "\xEF\xBB\xBF", 3) == 0) {
    cursor_ = 3;
  }
  while (cursor_ < length_) {
    const char* begin = text_ + cursor_;
    const char* lineEnd = static_cast<const char*>(memchr(begin, '\n', length_ - cursor_));
    if (lineEnd == nullptr) {
      lineEnd = text_ + length_;
    }
    cursor_ = static_cast<size_t>(lineEnd - text_) + 1;
    entry->line = ++line_;
    if (memchr(begin, 0, static_cast<size_t>(lineEnd - begin)) != nullptr) {
      *reason = "the line holds a NUL byte; is this a settings file?";
      return SettingsLine::Malformed;
    }
    const char* end = commentStart(begin, lineEnd);
    trim(begin, end);
    if (begin == end) {
      continue;
    }
    const char* equals = static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    if (equals == nullptr) {
      *reason = "expected \"key = value\"";
      return SettingsLine::Malformed;
    }
    const char* keyEnd = equals;
    const char* value = equals + 1;
    trim(begin, keyEnd);
    trim(value, end);
    if (begin == keyEnd) {
      *reason = "no key before \"=\"";
      return SettingsLine::Malformed;
    }
    if (value < end && isQuote(*value) && !takeQuoted(value, end, lineEnd)) {
      *reason = "the quote that opens the value is not closed";
      return SettingsLine::Malformed;
    }
    entry->key = begin;
    entry->keyLength = static_cast<size_t>(keyEnd - begin);
    entry->value = value;
    entry->valueLength = static_cast<size_t>(end - value);
    return SettingsLine::Setting;
  }
  return SettingsLine::End;
}

}  // namespace brantis
