// Where brantis-server's --events go: standard output, a file appended to, or a FIFO a log
// collector reads. The descriptor is opened so that no write can hold the server for ever,
// a FIFO without a reader is waited for a bounded time, and a file of the image is refused.
#pragma once

#include <cstdint>

#include "console/event_stream.h"

namespace brantis {

class MulticastServer;

// How long the start waits for a reader to open an events FIFO before the server serves
// without events.
constexpr uint32_t FifoReaderWaitMilliseconds = 10000;

// What opens an events file anew on SIGHUP (a log rotation renamed it): before each event
// the events' writer looks whether one came. The caller keeps it, and the path, for as long
// as the stream writes.
struct EventsFileReopen {
  // A signalfd for SIGHUP (watchSignals); -1: the file is never opened anew.
  int hangUpDescriptor = -1;
  // The events file's name, and the server whose image files the file opened anew must not
  // be (null: none); set by openEventsFile.
  const char* path = nullptr;
  const MulticastServer* server = nullptr;
};

struct EventsFileOptions {
  // The server, its image named and not yet scanned, or null: an events file that is one of
  // the image's files is refused.
  const MulticastServer* server = nullptr;
  // A descriptor that becomes readable when the server is asked to stop (the stop signals);
  // it ends the wait for a FIFO's reader. -1: none.
  int stopDescriptor = -1;
  uint32_t readerWaitMilliseconds = FifoReaderWaitMilliseconds;
  // Opens the file anew on SIGHUP; null: never (standard output is never opened anew).
  EventsFileReopen* reopen = nullptr;
};

// Adds the events file named on the command line to the stream: "-" is standard output,
// anything else a file that is created, or appended to on a line of its own. 0 when it is
// in place, or when a FIFO found no reader in time (the server then serves without events);
// else the exit status, with the reason on standard error.
int openEventsFile(EventStream& stream, const char* path, const EventsFileOptions& options);

}  // namespace brantis
