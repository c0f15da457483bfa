// A session's password file: its first line is the password. brantis-server and brantis-client
// read it with this one reader, so that one file serves both sides of a session and a file that
// gives no password is refused by both instead of becoming an empty password.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

// Bytes of the file that are read at most; a longer first line is cut there.
constexpr size_t MaxPasswordFileBytes = 4096;

enum class PasswordFileProblem : uint8_t {
  None,
  Unreadable,  // it cannot be opened or read, or is not a regular file
  Empty,       // its first line is empty: it gives no password
  HoldsNul,    // its first line holds a NUL byte, which would cut the password there
};

struct PasswordFileRead {
  // The first line without its line end ("\n", "\r\n" or "\r"), as a new block of
  // MaxPasswordFileBytes + 1 bytes the caller wipes and releases; null with a problem.
  char* line;
  PasswordFileProblem problem;
  // Why it cannot be read, for a message (Unreadable only).
  const char* reason;
  // Whether the group or other users may read the file.
  bool othersMayRead;
};

PasswordFileRead readPasswordFile(const char* path);

}  // namespace brantis
