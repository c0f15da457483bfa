/*
 * Turns one line of input into an OperatorCommand. parseOperatorCommand trims both ends by moving
 * its own pointer and length, then sameWords compares what is left with each name in the table.
 * The line needs no terminator, since the length bounds every read.
 */
#include "console/operator_commands.h"

namespace brantis {

namespace {

struct CommandName {
  const char* name;
  OperatorCommand command;
};

// Names must be in lower case with single spaces, because sameWords normalises only the typed
// line.
constexpr CommandName Commands[] = {
    {"start", OperatorCommand::Start},         {"stop", OperatorCommand::Stop},
    {"multicast", OperatorCommand::Multicast}, {"stop-multicast", OperatorCommand::StopMulticast},
    {"pause", OperatorCommand::Pause},         {"resume", OperatorCommand::Resume},
    {"clients", OperatorCommand::Clients},     {"clients --json", OperatorCommand::ClientsJson},
    {"status", OperatorCommand::Status},       {"quit", OperatorCommand::Quit},
};

bool isBlank(char character) {
  return character == ' ' || character == '\t' || character == '\r' || character == '\n' ||
         character == '\v' || character == '\f';
}

char lower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

// The name's words are separated by one space; the line's by any run of blanks.
bool sameWords(const char* line, size_t length, const char* name) {
  size_t at = 0;
  for (; at < length; ++at) {
    if (isBlank(line[at])) {
      if (*name != ' ') {
        return false;
      }
      // One space of the name stands for the whole run, so "CLIENTS \t --json" matches "clients
      // --json".
      ++name;
      while (at + 1 < length && isBlank(line[at + 1])) {
        ++at;
      }
    } else if (*name == 0 || lower(line[at]) != *name++) {
      return false;
    }
  }
  // The name must be used up too: without this "clients" would match "clients --json".
  return *name == 0;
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
    if (sameWords(line, length, entry.name)) {
      return entry.command;
    }
  }
  return OperatorCommand::Unknown;
}

}  // namespace brantis
