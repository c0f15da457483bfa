/*
 * Blocks signals so that they stay pending for a signalfd, and tells without waiting whether one
 * is there, or takes it.
 */
#include "console/pending_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brantis {

int watchSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : signals) {
    sigaddset(&set, number);
  }
  // Blocking comes before the descriptor is made: an unblocked signal would still take its usual
  // action.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return -1;
  }
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool isReadable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  return descriptor >= 0 && poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

bool takeSignal(int descriptor) {
  signalfd_siginfo information{};
  return descriptor >= 0 && ::read(descriptor, &information, sizeof information) > 0;
}

}  // namespace brantis
