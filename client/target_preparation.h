// Before Ready, with the image manifest in hand: what TARGET need not receive is settled.
// The blocks of zeros are read as zeros there (holes in a file, zeroed by a block device),
// --delta keeps the blocks TARGET already holds, and both are claimed as held, so that the
// passes never ask for them.
#pragma once

#include "client/exit_status.h"
#include "client/session_state.h"

namespace brantis {

// How a restore opens TARGET: sparse with a manifest, kept with --delta and a manifest.
TargetFill targetFillOf(const SessionState& session);

// After TARGET is open. Anything other than success has been said and ends the session.
ExitStatus prepareTarget(SessionState& session);

}  // namespace brantis
