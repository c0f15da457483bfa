// What the tests of brantis-server's command line share: argv as the program gets it, the
// parse over it, and the settings' UTF-16 texts read back as UTF-8.
#pragma once

#include <string>
#include <vector>

#include "console/server_options.h"
#include "support/utf8_codec.h"

namespace brantis {

// Writable copies of the words after the program's name, null-terminated.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& words) : words_(words) {
    words_.insert(words_.begin(), "brantis-server");
    for (std::string& word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  int count() const { return static_cast<int>(words_.size()); }
  char** values() { return pointers_.data(); }
  // The word as it is in memory now, up to its original length (wiped bytes read as '\0').
  std::string word(size_t index) const { return std::string(pointers_[index], words_[index].size()); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// environment stands for BRANTIS_PASSWORD; null when it is not set.
inline ServerAction parse(Arguments& arguments, ServerOptions& options, char* environment = nullptr) {
  return parseServerOptions(arguments.count(), arguments.values(), environment, options);
}

// "(default)" for a setting not given.
inline std::string utf8(const char16_t* text) {
  if (text == nullptr) {
    return "(default)";
  }
  const int32_t bytes = utf8LengthOfUtf16(text, -1);
  std::string result(static_cast<size_t>(bytes), '\0');
  encodeUtf8(result.data(), bytes, text, -1);
  result.resize(static_cast<size_t>(bytes - 1));
  return result;
}

}  // namespace brantis
