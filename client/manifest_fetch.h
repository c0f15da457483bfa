// Before Ready: asks the server whether it has an image manifest (a request that a server
// without one answers as past the image), waits while it is being computed, fetches it over
// the control connection and checks it; --expect-digest is settled here, before TARGET is
// opened. Afterwards: the blocks that failed their check are fetched again.
#pragma once

#include "client/exit_status.h"
#include "client/session_state.h"

namespace brantis {

// After the image size is known. Success also when the server has no manifest (the report
// says so); anything else has been said and ends the session.
ExitStatus fetchManifest(SessionState& session);

// After every byte is in TARGET: each block not known good is fetched again over the
// connection and checked again; a block that fails a second time ends the session.
ExitStatus settleVerification(SessionState& session);

// The block's bytes fetched again over the connection and stored (which checks the block
// again, where it was rearmed).
ExitStatus fetchBlock(SessionState& session, uint64_t block);

}  // namespace brantis
