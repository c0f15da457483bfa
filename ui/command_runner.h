// Running the four server commands the way both front-ends do: each on its own short-lived
// worker thread, so that the front-end's thread never waits for a server thread, and in the
// order they were asked for. The runner counts the workers in flight, so that a front-end can
// let them finish before the server object goes away.
#pragma once

#include "session/multicast_server.h"

namespace brantis {

// Starts a worker that carries out the command on the server once every command asked for
// before it has been carried out. False when the worker could not be started; the command is
// then dropped.
bool runCommand(MulticastServer& server, ServerCommand command);

// Waits until every worker started by runCommand has finished.
void waitForCommands();

// Clears the pause and, while the multicast runs, reports the resume (state change 6), as the
// stop commands and the pause control of a front-end do.
void releasePause(MulticastServer& server);

}  // namespace brantis
