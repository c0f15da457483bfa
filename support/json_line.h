// A JSON value as one line of text, as the event stream, the status command and the client's
// summary write them: compact, ended by a line feed, in memory of its own, and never an
// exception out of the JSON library.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

namespace brantis {

// The value's compact text and a line feed, terminated, in a new allocation (free it with
// release); *length counts the line feed but not the terminator. Text that is not UTF-8 is
// replaced character by character. Null (and *length 0) when memory ran out.
char* newJsonLine(const nlohmann::json& value, size_t* length);

}  // namespace brantis
