// brantis-server --check: the server configured from the command line as a start would
// configure it, every start check run on it, and each finding printed on a line of its own;
// then, when the image can be served, its digest, read from the manifest cache or computed
// with progress on standard error. Nothing is served and no port is kept.
#pragma once

#include <cstdio>

namespace brantis {

struct StartupArguments;

// Prints "ok: ...", "warning: ..." or "error: ..." for each finding; when nothing blocks,
// "ok: Image digest: ..." (a warning when the digest cannot be had); then one line that counts
// them. Returns 0 when nothing would block a
// start, ExitStartRefused when something would, ExitOutOfMemory when memory ran out. The
// manifest cache is in stateFolder (null: the default state folder).
int runStartCheck(const StartupArguments& startup, const char* stateFolder, FILE* out);

}  // namespace brantis
