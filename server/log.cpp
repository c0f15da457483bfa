/*
 * Turns a printf-style call into one finished line and hands it to the installed sink. The public
 * variadic functions gather their arguments and pass through writeLine, which has formatLogLine
 * build the text: composeLine is tried on ever larger buffers until nothing is cut or the last
 * capacity is reached. The sink then owns the line; without a sink it is released here. No lock is
 * taken: the sink and the text lookup are atomics, and the level of the line being delivered is
 * kept per thread.
 */
#include "server/log.h"

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "server/client_events.h"
#include "server/client_slot.h"
#include "server/installed_sink.h"
#include "support/format_bounded.h"
#include "support/number_format.h"

namespace brantis {

namespace {

// Installed by the front-end before any server thread runs; every thread reads them.
InstalledSink<LogSink> installedSink;
std::atomic<TextLookup> installedLookup{nullptr};
// The level of the line this thread is handing to the sink, for the sink's call.
thread_local LogLevel deliveredLevel = LogLevel::Info;

// Doubling from 128 to 65536 makes ten attempts at most.
constexpr uint32_t FirstLineCapacity = 128;
constexpr uint32_t LastLineCapacity = 65536;
// A format "pointer" below this value is a string-table id.
constexpr uintptr_t TextIdLimit = 0x10000;

constexpr uint32_t HostTextCapacity = 1025;
constexpr uint32_t ServiceTextCapacity = 32;

const char16_t* textForId(uint32_t id) {
  const TextLookup lookup = installedLookup.load(std::memory_order_acquire);
  const char16_t* text = lookup == nullptr ? nullptr : lookup(id);
  // An id without a text still logs its time stamp, with an empty message.
  return text == nullptr ? u"" : text;
}

// A small number passed in place of a pointer selects a text: the value 130 is looked up as id
// 130. A null format is therefore id 0, not an error.
const char16_t* resolveFormat(const char16_t* formatOrId) {
  const auto value = reinterpret_cast<uintptr_t>(formatOrId);
  return value < TextIdLimit ? textForId(static_cast<uint32_t>(value)) : formatOrId;
}

// Characters that a bounded write left in place, also when it had to cut the text.
uint32_t writtenLength(const char16_t* start, int written) {
  // A negative result means the text was cut, so its length has to be found by scanning for the
  // terminator.
  return written >= 0 ? static_cast<uint32_t>(written) : static_cast<uint32_t>(wideLength(start));
}

// One attempt at a buffer of `capacity` characters. Sets *fits when nothing had to be cut;
// returns the length of the text, not yet ending in a line feed.
uint32_t composeLine(char16_t* line, uint32_t capacity, const sockaddr_storage* address,
                     const char16_t* format, va_list arguments, bool* fits) {
  *fits = true;
  // The writes below are bounded to leave the last character alone, so a scan by writtenLength
  // ends inside the buffer even after a cut.
  line[capacity - 1] = 0;
  line[capacity - 2] = 0;

  // Read again on each attempt, so a line that needed a larger buffer carries the time of its last
  // attempt. localtime_r fills a local structure, as several threads may log at once.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 0 and 124 become month 1 of 2024.
  const DateText date =
      formatDate(static_cast<uint32_t>(local.tm_mon + 1), static_cast<uint32_t>(local.tm_mday),
                 static_cast<uint32_t>(local.tm_year + 1900));
  const TimeText clock = formatTime(static_cast<uint32_t>(local.tm_hour), static_cast<uint32_t>(local.tm_min),
                                    static_cast<uint32_t>(local.tm_sec));
  int written = formatBounded(line, capacity - 1, u"[%s %s] ", date.text, clock.text);
  *fits = *fits && written >= 0;
  uint32_t length = writtenLength(line, written);

  if (address != nullptr) {
    char16_t* text = addressToText(*address);
    written =
        formatBounded(line + length, capacity - length - 1, u"%s: ", text == nullptr ? u"(null)" : text);
    release(text);
    *fits = *fits && written >= 0;
    length += writtenLength(line + length, written);
  }

  // Two characters stay free behind the message: the line feed and the terminator.
  if (length + 2 >= capacity) {
    *fits = false;
    // Returning here also keeps the unsigned capacity - length - 2 below from reaching 0 or
    // wrapping round.
    return length;
  }
  // Formatting uses up an argument list, and formatLogLine passes the same one again after growing
  // the buffer, so each attempt works on a copy.
  va_list copy;
  va_copy(copy, arguments);
  written = formatBoundedV(line + length, capacity - length - 2, format, copy);
  va_end(copy);
  *fits = *fits && written >= 0;
  return length + writtenLength(line + length, written);
}

// A line that could not be allocated is dropped silently, as logging has nowhere to report it.
void writeLine(LogLevel level, const sockaddr_storage* address, const char16_t* formatOrId,
               va_list arguments) {
  char16_t* line = formatLogLine(address, formatOrId, arguments);
  if (line == nullptr) {
    return;
  }
  void* context = nullptr;
  const LogSink sink = installedSink.load(&context);
  if (sink == nullptr) {
    // Ownership passes only with the sink's call, so without a sink the line has to be freed here.
    release(line);
    return;
  }
  // Set just around the call, so that deliveredLogLevel gives this line's level inside the sink
  // and Info afterwards.
  deliveredLevel = level;
  sink(context, line);
  deliveredLevel = LogLevel::Info;
}

// The event is posted after the line and does not depend on it: it goes out even when the line was
// dropped. A null slot gives a line without an address and no event.
void writeClientLine(LogLevel level, const ClientSlot* slot, uint32_t eventCode, const char16_t* format,
                     va_list arguments) {
  writeLine(level, slot == nullptr ? nullptr : &slot->peerAddress, format, arguments);
  if (slot != nullptr && eventCode != 0) {
    postClientEvent(*slot, eventCode);
  }
}

}  // namespace

void installLogSink(LogSink sink, void* context) { installedSink.install(sink, context); }

void installTextLookup(TextLookup lookup) { installedLookup.store(lookup, std::memory_order_release); }

// The caller owns the result and frees it with release. The format is resolved once, before the
// loop, so that all attempts use the same text.
char16_t* formatLogLine(const sockaddr_storage* address, const char16_t* format, va_list arguments) {
  format = resolveFormat(format);
  for (uint32_t capacity = FirstLineCapacity;; capacity *= 2) {
    auto* line = static_cast<char16_t*>(allocate(capacity * sizeof(char16_t)));
    if (line == nullptr) {
      return nullptr;
    }
    bool fits = false;
    uint32_t length = composeLine(line, capacity, address, format, arguments, &fits);
    if (!fits && capacity < LastLineCapacity) {
      release(line);
      continue;
    }
    // At the last capacity a message that did not fit stays cut.
    if (length > capacity - 2) {
      // A cut prefix can reach one character further than a cut message. At capacity 128 the text
      // ends up at most 126 long, with the line feed at index 126 and the terminator at 127.
      length = capacity - 2;
    }
    // A message that brings its own line feed does not get a second one.
    if (length == 0 || line[length - 1] != u'\n') {
      line[length++] = u'\n';
    }
    line[length] = 0;
    return line;
  }
}

void logMessage(const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLine(LogLevel::Info, nullptr, format, arguments);
  va_end(arguments);
}

void logMessage(LogLevel level, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLine(level, nullptr, format, arguments);
  va_end(arguments);
}

// The text is itself the format and no arguments follow, so it must not contain a conversion that
// expects one.
void logText(uint32_t id) { logMessage(textForId(id)); }

void logPeerMessage(const sockaddr_storage& address, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLine(LogLevel::Info, &address, format, arguments);
  va_end(arguments);
}

void logPeerMessage(LogLevel level, const sockaddr_storage& address, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLine(level, &address, format, arguments);
  va_end(arguments);
}

void logClientMessage(const ClientSlot* slot, uint32_t eventCode, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeClientLine(LogLevel::Info, slot, eventCode, format, arguments);
  va_end(arguments);
}

// Event code 0 keeps writeClientLine from posting anything.
void logClientMessage(LogLevel level, const ClientSlot* slot, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeClientLine(level, slot, 0, format, arguments);
  va_end(arguments);
}

// Reads the calling thread's own variable, so a sink that passes the line to another thread has to
// fetch the level first.
LogLevel deliveredLogLevel() { return deliveredLevel; }

char16_t* addressToText(const sockaddr_storage& address) {
  // Stays 0 for any other address family, a length getnameinfo rejects, so the result is null.
  socklen_t length = 0;
  if (address.ss_family == AF_INET) {
    length = sizeof(sockaddr_in);
  } else if (address.ss_family == AF_INET6) {
    length = sizeof(sockaddr_in6);
  }
  char host[HostTextCapacity];
  char service[ServiceTextCapacity];
  // The numeric flags avoid name look-ups, which could hold up the logging thread.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), service,
                  sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return nullptr;
  }
  // The 1 is for the slash. A host of 9 characters and a port of 4 make 14, and the bound of 15
  // below adds the terminator.
  const size_t characters = std::strlen(host) + std::strlen(service) + 1;
  auto* text = static_cast<char16_t*>(allocate(wideBytesFor(characters)));
  if (text == nullptr) {
    return nullptr;
  }
  formatBounded(text, static_cast<uint32_t>(characters + 1), u"%hs/%hs", host, service);
  return text;
}

}  // namespace brantis
