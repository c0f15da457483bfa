/*
 * Turns one line of operator input into a command: parseOperatorCommand trims white space at both
 * ends without copying, compares what is left with the names of a fixed table, and tells a blank
 * line (None) apart from text that matches no entry (Unknown).
 */
#include "console/operator_commands.h"

namespace brantis {

namespace {

struct CommandName {
  const char* name;
  OperatorCommand command;
};

constexpr CommandName Commands[] = {
    {"start", OperatorCommand::Start},         {"stop", OperatorCommand::Stop},
    {"multicast", OperatorCommand::Multicast}, {"stop-multicast", OperatorCommand::StopMulticast},
    {"pause", OperatorCommand::Pause},         {"resume", OperatorCommand::Resume},
    {"clients", OperatorCommand::Clients},     {"status", OperatorCommand::Status},
    {"quit", OperatorCommand::Quit},
};

bool isBlank(char character) {
  return character == ' ' || character == '\t' || character == '\r' || character == '\n' ||
         character == '\v' || character == '\f';
}

char lower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

// Names in the table must be lower case, since only the typed word is folded. A word longer than
// the name fails at the name's terminator, and the last test refuses a mere beginning: "stop" does
// not match "stop-multicast".
bool sameWord(const char* word, size_t length, const char* name) {
  size_t index = 0;
  for (; index < length; ++index) {
    if (name[index] == 0 || lower(word[index]) != name[index]) {
      return false;
    }
  }
  return name[index] == 0;
}

}  // namespace

OperatorCommand parseOperatorCommand(const char* line, size_t length) {
  while (length > 0 && isBlank(*line)) {
    ++line;
    --length;
  }
  while (length > 0 && isBlank(line[length - 1])) {
    --length;
  }
  if (length == 0) {
    return OperatorCommand::None;
  }
  for (const CommandName& entry : Commands) {
    if (sameWord(line, length, entry.name)) {
      return entry.command;
    }
  }
  return OperatorCommand::Unknown;
}

}  // namespace brantis
