// brantis-server's settings file: `key = value` lines, blank lines, and comments from a `#`
// that opens a line or follows a blank; a value in matching quotes (double or single) is the
// text inside them. The file is read whole into memory and handed out one setting at a time,
// with its line number for the messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

// A setting as the file has it: key and value trimmed of blanks (a quoted value: the text
// inside its quotes), pointing into the file's text (not terminated).
struct SettingsEntry {
  const char* key;
  size_t keyLength;
  const char* value;
  size_t valueLength;
  uint32_t line;
};

enum class SettingsLine : uint8_t { Setting, End, Malformed };

class SettingsFile {
 public:
  // A file larger than this is refused as too large.
  static constexpr size_t MaxBytes = 65536;

  SettingsFile() = default;
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Reads the file; false when it cannot be read or is not a regular file, with *reason
  // saying why.
  bool load(const char* path, const char** reason);
  // Takes a copy of text as the file's contents; false when memory ran out.
  bool assign(const char* text, size_t length);

  // The next setting. At a line that is not one, Malformed with entry->line its number and
  // *reason why; End after the last line.
  SettingsLine next(SettingsEntry* entry, const char** reason);

 private:
  void take(char* text, size_t length);

  char* text_ = nullptr;
  size_t length_ = 0;
  size_t cursor_ = 0;
  uint32_t line_ = 0;
};

}  // namespace brantis
