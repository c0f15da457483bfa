// Whether a descriptor has something to read, without reading it: lets a long computation
// before the console loop runs end on SIGINT or SIGTERM, which the loop reads afterwards.
#pragma once

namespace brantis {

// True when the descriptor is readable now (a signalfd: a signal is waiting); never waits.
bool isReadable(int descriptor);

}  // namespace brantis
