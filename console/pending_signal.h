// The headless server's signals as descriptors: blocked in every thread and read from a
// signalfd by whoever handles them, and whether one is waiting, without waiting for it. Lets
// a long computation before the console loop runs end on SIGINT or SIGTERM, which the loop
// reads afterwards, and the events' writer take a SIGHUP before it writes.
#pragma once

#include <initializer_list>

namespace brantis {

// Blocks the signals in the calling thread, and so in every thread it starts afterwards, and
// returns a non-blocking signalfd that reads them; -1 when the system refused.
int watchSignals(std::initializer_list<int> signals);

// True when the descriptor is readable now (a signalfd: a signal is waiting); never waits.
bool isReadable(int descriptor);

// Takes a signal waiting on a signalfd (several of one kind waiting count as one); true when
// one was waiting. Never waits.
bool takeSignal(int descriptor);

}  // namespace brantis
