// brantis-server --check: the server configured from the command line as a start would
// configure it, every start check run on it, and each finding printed on a line of its own;
// then, when the image can be served, its digest, read from the manifest cache or computed
// with progress on standard error. Nothing is served and no port is kept.
#pragma once

#include <cstdio>

namespace brantis {

struct StartupArguments;
class ServerSettings;

// Prints "ok: ...", "warning: ..." or "error: ..." for each finding; when nothing blocks,
// "ok: Image digest: ..." (a warning when the digest cannot be had; "Image manifest off" when
// the settings turn it off) and, with an expected digest, whether the image has it (an error
// when not); then one line that counts them. Returns 0 when nothing would block a start,
// ExitStartRefused when something would, ExitOutOfMemory when memory ran out. The manifest
// cache is in the settings' state folder (null: the default state folder).
int runStartCheck(const StartupArguments& startup, const ServerSettings& settings, FILE* out);

}  // namespace brantis
