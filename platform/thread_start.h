// Starting a worker thread, as the core's thread records need it: detached, with the
// default stack size, never joined (the stop protocol watches the thread's own words).
#pragma once

namespace brantis {

using ThreadBody = void (*)(void* owner);

// Runs body(owner) on a new detached thread. False, and no thread, when the system could
// not create one.
bool startThread(ThreadBody body, void* owner);

}  // namespace brantis
