/*
 * Checks text and formats it into the caller's fixed buffers, without opening anything. The two
 * functions share no state; each explains a failure by pointing *problem at a string literal,
 * which nobody frees. After false a buffer may hold a partial result, so it is usable only after
 * true.
 */
#include "ctl/control_target.h"

#include <cstdio>
#include <cstring>

namespace brantis {

namespace {

bool roomCharacter(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '.' || character == '-' || character == '_' ||
         character == '@';
}

}  // namespace

bool controlSocketPath(const char* word, char (&path)[ControlPathCapacity], const char** problem) {
  const size_t length = strlen(word);
  if (length == 0) {
    *problem = "the socket or room is empty";
    return false;
  }
  if (strchr(word, '/') != nullptr) {
    if (length >= ControlPathCapacity) {
      *problem = "the socket's path is longer than a Unix socket's (107 bytes)";
      return false;
    }
    std::memcpy(path, word, length + 1);
    return true;
  }
  for (size_t index = 0; index < length; ++index) {
    if (!roomCharacter(word[index])) {
      *problem = "a room's name is letters, digits and . - _ @ (a socket's path holds a /)";
      return false;
    }
  }
  // A name such as .. would otherwise lead out of the folder, to /run/brantis/../control.
  if (word[0] == '.') {
    *problem = "a room's name does not begin with a dot";
    return false;
  }
  // The fixed parts take 21 bytes, so a name of up to 86 fits; a result of 108 or more means
  // snprintf cut the path short.
  const int written = snprintf(path, ControlPathCapacity, "%s/%s/%s", RoomSocketFolder, word, RoomSocketName);
  if (written < 0 || static_cast<size_t>(written) >= ControlPathCapacity) {
    *problem = "the room's name is too long";
    return false;
  }
  return true;
}

bool controlCommandLine(const char* const* words, size_t count, char (&line)[ControlLineCapacity],
                        size_t* length, const char** problem) {
  size_t used = 0;
  for (size_t index = 0; index < count; ++index) {
    const size_t wordLength = strlen(words[index]);
    for (size_t at = 0; at < wordLength; ++at) {
      // Unsigned, or where char is signed the bytes of UTF-8 text would be negative and count as
      // control characters.
      const auto character = static_cast<unsigned char>(words[index][at]);
      if (character < 0x20 || character == 0x7F) {
        *problem = "a command's word holds a control character";
        return false;
      }
    }
    // The space before it, the word, the line end and the terminator.
    if ((index > 0 ? 1 : 0) + wordLength + 2 > ControlLineCapacity - used) {
      *problem = "the command is longer than the server takes (1023 bytes)";
      return false;
    }
    if (index > 0) {
      line[used++] = ' ';
    }
    std::memcpy(line + used, words[index], wordLength);
    used += wordLength;
  }
  // The length check kept two bytes free for these: a single word of 1023 bytes gives a length of
  // 1024.
  line[used++] = '\n';
  line[used] = 0;
  *length = used;
  return true;
}

}  // namespace brantis
