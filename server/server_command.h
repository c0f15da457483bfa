// The four commands a front-end gives the server, each carried out on a short-lived worker
// thread so that the front-end's own thread never waits for a server thread.
#pragma once

#include <cstdint>

namespace brantis {

enum ServerCommand : int32_t {
  StartServer = 1,
  StopServer = 2,
  StartMulticast = 3,
  StopMulticast = 4,
};

}  // namespace brantis
