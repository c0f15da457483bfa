// The log lines of a client's story in the headless server's log: it joined (authenticated),
// became ready and left, with why. Each carries the client's address as its other lines do and
// its program made printable; a connection that never authenticated gets none of them, so that
// a stranger's burst of connections cannot fill the log.
#pragma once

#include "server/server_reports.h"
#include "ui/client_roster.h"

namespace brantis {

// Before the event is applied to the roster: the line of an authenticated client that left,
// while its row still names its address.
void logClientLeaving(const ClientRoster& roster, const ClientSnapshot& snapshot);

// After the event is applied: the line of a client that joined or became ready.
void logClientArrival(const ClientRoster& roster, const ClientSnapshot& snapshot);

}  // namespace brantis
