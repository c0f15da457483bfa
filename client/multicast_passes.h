// The receiver's multicast: the receive and writer threads, Ready and its confirmation, and
// the loop over announcements, pass ends, instructions requests and busy holds until
// Multicast finished.
#pragma once

#include "client/exit_status.h"
#include "client/session_state.h"

namespace brantis {

// Sets up the ring and the recast list and starts the receive and writer threads.
ExitStatus startThreads(SessionState& session);
// Sends Ready and follows the multicast until Multicast finished or the session cannot go on.
ExitStatus receiveMulticast(SessionState& session);
// Handles a message that may come at any time once Ready was sent; false with *status set
// when the session cannot go on.
bool handleMulticastMessage(SessionState& session, const ServerMessage& message, ExitStatus* status);

}  // namespace brantis
