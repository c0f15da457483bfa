#include "console/pending_signal.h"

#include <poll.h>

namespace brantis {

bool isReadable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  return descriptor >= 0 && poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

}  // namespace brantis
