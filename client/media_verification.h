// --verify-media: once every block of a verified restore has passed its check, TARGET is
// flushed and read back from the device (MediaCheck); a block that differs there is fetched
// again, flushed and read back again, and one that differs twice ends the session.
#pragma once

#include "client/exit_status.h"
#include "client/session_state.h"

namespace brantis {

// After settleVerification, while TARGET is still open. Success without a read-back unless
// the copy was verified and --verify-media asked for one.
ExitStatus verifyOnMedia(SessionState& session);

}  // namespace brantis
