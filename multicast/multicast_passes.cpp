// The multicast thread's body. This one only holds a multicast open: it reports the start,
// stays while any client is ready and no stop has been asked for, and reports the end. It
// sends nothing; the passes that ask for instructions and multicast the image replace it.
#include "server/multicast_server.h"

namespace brantis {

namespace {

constexpr uint32_t ReadyCheckMs = 20;
// The multicast was stopped, or no client is left.
constexpr uint32_t ResultStoppedOrAlone = 1;

}  // namespace

void MulticastServer::runMulticast() {
  onStateChange(MulticastStarted);
  while (clients.countReady() != 0) {
    if (static_cast<int32_t>(multicastEvents.wait(ReadyCheckMs)) < 0) {
      break;
    }
  }
  lastMulticastResult.store(ResultStoppedOrAlone, std::memory_order_release);
  onStateChange(MulticastStopped);
}

}  // namespace brantis
