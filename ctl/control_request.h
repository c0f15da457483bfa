// brantisctl's one exchange with a server's control socket: connect, send the command line,
// read the answer's first line (how it went) and pass the reply after it on as it comes, all
// within one time limit. The outcome is the program's exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace brantis {

enum ControlOutcome : int {
  ControlAnswered = 0,   // the command ran; its reply went to the output
  ControlFailed = 1,     // the command refused; its error line went to the error stream
  ControlOsError = 71,   // no socket could be made
  ControlNoSocket = 69,  // nothing at the path, or nothing answers on it
  ControlNoReply = 75,   // no answer within the time, an answer cut short, or the server busy
  ControlRefused = 77,   // the socket's mode or the server turned this user away
};

// How long an exchange may take; the server ends a connection after 5 s.
constexpr uint32_t ControlRequestLimitMs = 10000;

// Sends line (with its line end) to the socket at path; the reply goes to out, or to err with
// a failed command; what went wrong goes to err as one line naming the socket.
ControlOutcome requestControl(const char* path, const char* line, size_t length, uint32_t limitMs, FILE* out,
                              FILE* err);

}  // namespace brantis
