// --expect-digest: the image is served only when its image digest is the one the operator
// published. The digest is had before the server starts (from the manifest cache, or computed
// with its progress in the log), so that a wrong image never reaches a client.
#pragma once

#include <cstddef>

namespace brantis {

class MulticastServer;
struct ServiceNotifyState;

// The line that compares the image's digest (null when it could not be had) with the expected
// one, both in lowercase hex, without a line end; true when they are the same.
bool compareWithExpected(const char* digest, const char* expected, char* line, size_t capacity);

// What watches the computation before the session serves: a stop signal waiting on
// stopDescriptor (the program's signalfd, left unread) ends it, and a service manager (notify,
// null: none) is asked for more time to start while it goes on.
struct StartWatch {
  int stopDescriptor;
  ServiceNotifyState* notify;
};

// Has the image's digest on the calling thread, the session stopped; 0 when it is the expected
// one, else ExitStartRefused with the refusal logged ("Abort: ...") and on standard error. When
// a stop signal ended the computation: 0 with *stopped set, and the server is not to start.
int refuseUnexpectedImage(MulticastServer& server, const char* expected, const StartWatch& watch,
                          bool* stopped);

}  // namespace brantis
