// brantis-server --check: the server configured from the command line as a start would
// configure it, every start check run on it, and each finding printed on a line of its own;
// nothing is served, no port is kept and no thread started.
#pragma once

#include <cstdio>

namespace brantis {

struct StartupArguments;

// Prints "ok: ...", "warning: ..." or "error: ..." for each finding, then one line that counts
// them. Returns 0 when nothing would block a start, ExitStartRefused when something would,
// ExitOutOfMemory when memory ran out.
int runStartCheck(const StartupArguments& startup, FILE* out);

}  // namespace brantis
