// The command line of brantis-client: `brantis-client [options] SESSION TARGET` with long
// options (getopt_long), the password from --password, --password-file or BRANTIS_PASSWORD,
// and the texts turned into the 8-bit form the server compares and hashes.
#pragma once

#include <cstdio>

#include "client/client_session.h"

namespace brantis {

constexpr const char* PasswordVariable = "BRANTIS_PASSWORD";

enum class OptionsResult : uint8_t {
  Run,      // settings are complete
  Help,     // --help was asked for
  Version,  // --version was asked for
  Usage,    // the command line is wrong; `error` says how
};

struct ClientOptions {
  ClientOptions() = default;
  ~ClientOptions();
  ClientOptions(const ClientOptions&) = delete;
  ClientOptions& operator=(const ClientOptions&) = delete;

  ClientSettings settings;
  bool quiet = false;
  // --json: the summary as one JSON object on standard output, and no progress display.
  bool json = false;
  char error[256] = "";
  // The owned 8-bit texts behind settings' pointers; the password is wiped when released.
  char* sessionBytes = nullptr;
  char* passwordBytes = nullptr;
  char* programBytes = nullptr;
};

// Reads argv (UTF-8 words). `environmentPassword` is the value of BRANTIS_PASSWORD or null.
// The --password word is wiped in argv once read, so process listings do not show it.
// Parsing starts afresh on every call.
OptionsResult parseClientOptions(int argc, char** argv, const char* environmentPassword,
                                 ClientOptions* options);

void printClientUsage(FILE* stream);

// UTF-8 text in the 8-bit form of the automatic code page (Windows-1252 unless a character
// needs UTF-8), as the server keeps its session name and password. Null when memory runs out.
char* newSessionText(const char* utf8);

}  // namespace brantis
