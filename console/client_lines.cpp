#include "console/client_lines.h"

#include "console/session_events.h"
#include "platform/wide_string.h"
#include "server/log.h"
#include "support/printable_text.h"

namespace brantis {

namespace {

const char16_t* rowAddress(const ClientRoster& roster, uint64_t clientId) {
  const int32_t row = roster.find(clientId);
  if (row < 0) {
    return nullptr;
  }
  const char16_t* address = roster.row(static_cast<uint32_t>(row)).address;
  return address != nullptr ? address : u"(null)";
}

// "192.0.2.5/51000: Client ready (client-a).": the words, then the program when it gave one.
void logWithProgram(const ClientRoster& roster, const ClientSnapshot& snapshot, const char16_t* words) {
  const char16_t* address = rowAddress(roster, snapshot.clientId);
  if (address == nullptr) {
    return;
  }
  char16_t program[ProgramCapacity];
  wideCopy(program, ProgramCapacity, snapshot.program != nullptr ? snapshot.program : u"");
  replaceHiddenControls(program);
  if (program[0] != 0) {
    logMessage(u"%s: %s (%s).\n", address, words, program);
  } else {
    logMessage(u"%s: %s.\n", address, words);
  }
}

}  // namespace

void logClientLeaving(const ClientRoster& roster, const ClientSnapshot& snapshot) {
  // The operation bits come with an accepted authentication and stay with the client.
  if (snapshot.code != ClientRemoved || (snapshot.flags & (OpRestore | OpValidate)) == 0) {
    return;
  }
  const char16_t* address = rowAddress(roster, snapshot.clientId);
  if (address == nullptr) {
    return;
  }
  // A failed or dropped connection is a warning; its own line has said what went wrong.
  const bool orderly = snapshot.goneReason == GoneClosed || snapshot.goneReason == GoneServerStopped;
  logMessage(orderly ? LogLevel::Info : LogLevel::Warning, u"%s: Client left: %hs.\n", address,
             clientGoneReason(snapshot.goneReason));
}

void logClientArrival(const ClientRoster& roster, const ClientSnapshot& snapshot) {
  if (snapshot.code == ClientAuthenticated) {
    logWithProgram(roster, snapshot, u"Client joined");
  } else if (snapshot.code == ClientBecameReady) {
    logWithProgram(roster, snapshot, u"Client ready");
  }
}

}  // namespace brantis
