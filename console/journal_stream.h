// Lines for the journal: when a descriptor is the stream the service manager connected to the
// journal, each line starts with its syslog priority ("<3>", "<4>", "<6>") and the log's own
// time stamp is left out, since the journal stamps every line itself.
#pragma once

#include <cstddef>
#include <cstdio>

#include "server/log.h"

namespace brantis {

// Whether the descriptor is the journal's stream: journalStream is the value of
// JOURNAL_STREAM, "DEVICE:INODE" in decimal, as the service manager sets it for the stream it
// connected. A variable inherited by a process whose output went elsewhere names another file
// and does not count; null, malformed or a descriptor that cannot be examined counts as not.
bool isJournalStream(int descriptor, const char* journalStream);

// The log line without its leading "[date time] " (the line itself when it has none).
const char16_t* withoutTimeStamp(const char16_t* line);

// The bytes with "<N>" (N the level's priority) at the start of every line, as a new block
// for release() of *outLength bytes and a terminator; null when memory ran out.
char* newPrefixedLines(const char* bytes, size_t length, LogLevel level, size_t* outLength);

// When the program's standard error is the journal's stream, replaces stderr by a stream that
// writes each of its lines with a priority: "<4>" for the program's warnings ("...: warning:
// ..."), "<3>" for the others. Call before anything is written to it.
void prefixStandardErrorForJournal();

}  // namespace brantis
