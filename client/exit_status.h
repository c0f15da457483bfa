// The exit statuses of brantis-client, one for each way a session can end, so that scripts
// can tell a wrong password from a lost server or a damaged image.
#pragma once

namespace brantis {

enum ExitStatus : int {
  ExitSuccess = 0,          // TARGET holds the image (Restore) or matches it (Validate)
  ExitFailure = 1,          // a local failure (memory, threads, sockets) or unusable session data
  ExitNoSuchSession = 3,    // no server answered (or no look-up could be sent), or no such session
  ExitRefused = 4,          // the server refused the client (wrong password, or held back after failures)
  ExitServerGone = 5,       // the connection could not be made, was lost, or stopped making sense
  ExitIncomplete = 6,       // the multicast ended, and not every byte could be had
  ExitMismatch = 7,         // Validate: TARGET differs from the image
  ExitTargetError = 8,      // TARGET in use, or it could not be opened, sized, written, read or flushed
  ExitMulticastFailed = 9,  // the multicast ended with a non-zero result and the image is incomplete
  ExitTimedOut = 10,        // another multicast kept running, the multicast did not start, or it stalled
  ExitInterrupted = 11,     // stopped by a signal
  ExitVerifyFailed = 12,    // a block of TARGET failed its check against the manifest twice
  ExitDigestRefused = 13,   // --expect-digest: the session's image digest differs, or it has none
  ExitUsage = 64,           // the command line is wrong (as for brantis-server, where 2 is out of memory)
};

}  // namespace brantis
