#include "session/server_observer.h"

#include "platform/memory.h"

namespace brantis {

void ServerObserver::onLogLine(char16_t* line) { release(line); }

}  // namespace brantis
