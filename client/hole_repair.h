// Making up what the multicast did not bring: recast rounds at each pass end, and after the
// multicast the remaining holes fetched over the control connection.
#pragma once

#include "client/exit_status.h"
#include "client/held_ranges.h"
#include "client/session_state.h"

namespace brantis {

// Recasts what is missing in `pass`, round by round; false with *status set on a failure.
bool recastPass(SessionState& session, const ByteRange& pass, ExitStatus* status);
// Fetches every hole left over the control connection.
ExitStatus fetchHoles(SessionState& session);

}  // namespace brantis
