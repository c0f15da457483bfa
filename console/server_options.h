// brantis-server's command line: long options and the ten positional arguments, mixable; the
// password from exactly one of argument 3, a password file and BRANTIS_PASSWORD; a settings
// file under both. Every way of giving a setting twice is refused rather than guessed at.
#pragma once

#include <cstdint>

#include "console/server_settings.h"

namespace brantis {

constexpr const char* PasswordEnvironmentVariable = "BRANTIS_PASSWORD";

// Exit statuses of a refused command line beyond 2 (out of memory).
constexpr int ExitUsageError = 64;      // unknown, ambiguous or malformed options, a bad settings file
constexpr int ExitUnreadableFile = 66;  // the settings file or the password file cannot be read

enum class ServerAction : uint8_t {
  Serve,
  ShowUsage,    // the positional form's requests for its usage: /?, -? or ? alone
  ShowHelp,     // --help, -h
  ShowVersion,  // --version
  Refuse,       // exitStatus and message say why
};

struct ServerOptions {
  ServerSettings settings;
  int exitStatus = 0;
  // Why the command line was refused: one line, without the program's name.
  char message[1024] = {};
  // Said on standard error whatever the action (a password file others may read); empty: none.
  char warning[1024] = {};
};

// Reads argv[1] to argv[argc - 1] (UTF-8 words) with environmentPassword (the value of
// BRANTIS_PASSWORD, or null), then the settings file and the password file they name.
// Whatever the outcome, the password's bytes in argv and in environmentPassword are wiped
// before it returns, so that neither the process listing nor its environment shows them.
ServerAction parseServerOptions(int argc, char** argv, char* environmentPassword, ServerOptions& options);

}  // namespace brantis
