/*
 * Serialises a JSON value into a block from allocate and turns the library's std::bad_alloc into a
 * null result.
 */
#include "support/json_line.h"

#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/memory.h"

namespace brantis {

char* newJsonLine(const nlohmann::json& value, size_t* length) {
  *length = 0;
  try {
    const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Room for the line feed and the NUL: the text {} takes 4 bytes and gives *length 3.
    auto* text = static_cast<char*>(allocate(line.size() + 2));
    if (text == nullptr) {
      return nullptr;
    }
    std::memcpy(text, line.data(), line.size());
    text[line.size()] = '\n';
    text[line.size() + 1] = 0;
    *length = line.size() + 1;
    return text;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace brantis
