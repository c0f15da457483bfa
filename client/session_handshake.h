// The receiver's way from the look-up to just before Ready: finding the server, connecting,
// the session information and its acknowledgement, the group, authentication, the image size
// (by data requests), the image manifest where the server has one, and TARGET opened for it.
#pragma once

#include "client/exit_status.h"
#include "client/session_state.h"

namespace brantis {

// Every step in turn; the first that fails has said why and gives the session's result.
ExitStatus runHandshake(SessionState& session);

}  // namespace brantis
