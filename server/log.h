// The log: one line per event, "[date time] ", for a client its address and ": ", then a
// printf-style message (wide format letters), ending in one line feed. Every thread logs;
// the finished line goes to the sink the server installed for its front-ends' observers
// (MulticastServer::addObserver), which must not block. Each line has a level, beside its
// text: a front-end that writes to a system log gives it as the line's priority.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>

namespace brantis {

struct ClientSlot;

// A line's level, as its syslog priority; a line logged without one is Info.
enum class LogLevel : uint8_t {
  Error = 3,
  Warning = 4,
  Info = 6,
};

// Receives each finished line (UTF-16, terminated, ending in "\n") and owns it from then on:
// it frees the line with release() once shown or written. Runs on the logging thread.
using LogSink = void (*)(void* context, char16_t* line);

// Texts of the string table by id; null for an id without a text.
using TextLookup = const char16_t* (*)(uint32_t id);

// Installed by the server as its front-end registers an observer, before any server thread
// runs (and by the core's own tests); a null sink drops lines.
void installLogSink(LogSink sink, void* context);
void installTextLookup(TextLookup lookup);

void logMessage(const char16_t* format, ...);
void logMessage(LogLevel level, const char16_t* format, ...);

// The string-table text `id` used as the format (texts 130 to 135 carry no arguments).
void logText(uint32_t id);

// A line with the client's address (none when slot is null); then, when eventCode is not 0,
// postClientEvent(*slot, eventCode). The level's form only logs: its callers post themselves.
void logClientMessage(const ClientSlot* slot, uint32_t eventCode, const char16_t* format, ...);
void logClientMessage(LogLevel level, const ClientSlot* slot, const char16_t* format, ...);

// A line with the address as a client's line carries it, for a client whose slot has gone.
void logPeerMessage(const sockaddr_storage& address, const char16_t* format, ...);
void logPeerMessage(LogLevel level, const sockaddr_storage& address, const char16_t* format, ...);

// The level of the line the sink is being handed: valid on the logging thread during the
// sink's call (and so during each observer's onLogLine); Info outside one.
LogLevel deliveredLogLevel();

// "host/port" in numeric form as a new string, or null.
char16_t* addressToText(const sockaddr_storage& address);

// The line as it would be written, for callers that need the text itself; null when memory
// runs out. The address may be null.
char16_t* formatLogLine(const sockaddr_storage* address, const char16_t* format, va_list arguments);

}  // namespace brantis
