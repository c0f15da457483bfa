#include "console/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace brantis {

namespace {

// "<3>": the priority of a line in the journal's stream protocol.
constexpr size_t PrefixLength = 3;

// A decimal number ending at `end` ("DEVICE" before the colon, "INODE" before the end); false
// for anything else, an empty text or one out of range.
bool readDecimal(const char* text, char end, uintmax_t* value) {
  if (*text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* stop = nullptr;
  *value = strtoumax(text, &stop, 10);
  return errno == 0 && *stop == end;
}

void putPrefix(char* out, LogLevel level) {
  out[0] = '<';
  out[1] = static_cast<char>('0' + static_cast<int>(level));
  out[2] = '>';
}

// The stream that replaces stderr: its lines gathered behind room for their priority until
// their line end, then written whole, priority and all, in one write, so that they never
// interleave with the lines the output writer puts on the same stream.
struct JournalErrorStream {
  int descriptor;
  char line[1024];
  size_t length;  // the priority's room included
};

// Guarded by the lock stdio holds on the stream around each of its calls into the cookie, so
// every thread that writes to stderr takes it; nothing else touches the buffer.
JournalErrorStream errorStream{STDERR_FILENO, {}, PrefixLength};

void flushErrorLine(JournalErrorStream& stream) {
  if (stream.length == PrefixLength) {
    return;
  }
  stream.line[stream.length] = 0;
  const char* text = stream.line + PrefixLength;
  putPrefix(stream.line, std::strstr(text, ": warning: ") != nullptr ? LogLevel::Warning : LogLevel::Error);
  const char* next = stream.line;
  size_t left = stream.length;
  while (left > 0) {
    const ssize_t written = ::write(stream.descriptor, next, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  stream.length = PrefixLength;
}

ssize_t writeErrorBytes(void* cookie, const char* bytes, size_t size) {
  auto& stream = *static_cast<JournalErrorStream*>(cookie);
  for (size_t index = 0; index < size; ++index) {
    stream.line[stream.length++] = bytes[index];
    // A line longer than the buffer goes out in pieces, each with its priority.
    if (bytes[index] == '\n' || stream.length + 1 == sizeof stream.line) {
      flushErrorLine(stream);
    }
  }
  return static_cast<ssize_t>(size);
}

int closeErrorStream(void* cookie) {
  flushErrorLine(*static_cast<JournalErrorStream*>(cookie));
  return 0;
}

}  // namespace

bool isJournalStream(int descriptor, const char* journalStream) {
  if (journalStream == nullptr) {
    return false;
  }
  const char* colon = std::strchr(journalStream, ':');
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (colon == nullptr || !readDecimal(journalStream, ':', &device) || !readDecimal(colon + 1, 0, &inode)) {
    return false;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    return false;
  }
  return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

const char16_t* withoutTimeStamp(const char16_t* line) {
  if (line[0] != u'[') {
    return line;
  }
  for (const char16_t* next = line + 1; *next != 0 && *next != u'\n'; ++next) {
    if (next[0] == u']' && next[1] == u' ') {
      return next + 2;
    }
  }
  return line;
}

char* newPrefixedLines(const char* bytes, size_t length, LogLevel level, size_t* outLength) {
  *outLength = 0;
  size_t lines = 0;
  for (size_t index = 0; index < length; ++index) {
    if (index == 0 || bytes[index - 1] == '\n') {
      ++lines;
    }
  }
  const size_t total = length + lines * PrefixLength;
  auto* out = static_cast<char*>(allocate(total + 1));
  if (out == nullptr) {
    return nullptr;
  }
  char* next = out;
  for (size_t index = 0; index < length; ++index) {
    if (index == 0 || bytes[index - 1] == '\n') {
      putPrefix(next, level);
      next += PrefixLength;
    }
    *next++ = bytes[index];
  }
  *next = 0;
  *outLength = total;
  return out;
}

void prefixStandardErrorForJournal() {
  if (!isJournalStream(STDERR_FILENO, getenv("JOURNAL_STREAM"))) {
    return;
  }
  const cookie_io_functions_t functions{nullptr, writeErrorBytes, nullptr, closeErrorStream};
  FILE* stream = fopencookie(&errorStream, "w", functions);
  if (stream == nullptr) {
    return;
  }
  // Line-buffered as stderr is unbuffered: each line reaches the journal as it is finished.
  setvbuf(stream, nullptr, _IOLBF, 0);
  stderr = stream;
}

}  // namespace brantis
