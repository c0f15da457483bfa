// The tests' narrow way into a server's core: the fields and locks a test sets up or looks at
// directly, which no front-end reaches.
#pragma once

#include "session/multicast_server.h"
#include "session/session_core.h"

namespace brantis {

struct ServerTestPeer {
  static SessionCore& core(MulticastServer& server) { return *server.core_; }
};

inline SessionCore& coreOf(MulticastServer& server) { return ServerTestPeer::core(server); }

}  // namespace brantis
