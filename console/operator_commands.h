// The operator's commands of the headless server, one per line on standard input, and the
// text of their replies that is not a log line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

enum class OperatorCommand : uint8_t {
  None,  // a blank line: not a command, ignored
  Start,
  Stop,
  Multicast,
  StopMulticast,
  Pause,
  Resume,
  Clients,
  ClientsJson,  // `clients --json`: the client list as one JSON object, for scripts
  Status,
  Quit,
  Unknown,
};

// Reads one input line (without its line end); white space around the words is ignored, a
// run of blanks between them counts as one, and letters are taken without regard to case.
OperatorCommand parseOperatorCommand(const char* line, size_t length);

constexpr const char* CommandList =
    "start, stop, multicast, stop-multicast, pause, resume, clients, clients --json, status, quit";

}  // namespace brantis
