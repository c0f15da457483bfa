/*
 * Turns pending SIGINT and SIGTERM into Qt signals: with both blocked, watch() opens a descriptor
 * for them, and its notifier calls readSignal() from the event loop.
 */
#include "ui/window/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace brantis {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {}

StopSignals::~StopSignals() {
  // The notifier goes first, so that it never watches a closed descriptor.
  delete notifier_;
  if (descriptor_ >= 0) {
    close(descriptor_);
  }
}

void StopSignals::blockInThisThread() {
  const sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::watch() {
  const sigset_t set = stopSignalSet();
  // The signals must already be blocked, or their default action would still run. Non-blocking
  // mode lets readSignal() stop when nothing is pending.
  const int descriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (descriptor < 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  descriptor_ = descriptor;
  notifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::readSignal);
  return true;
}

void StopSignals::readSignal() {
  // Several signals may wait; each is one request (the window ends at the first).
  signalfd_siginfo information;
  // The bound limits one activation to 16 signals.
  for (int taken = 0; taken < 16; ++taken) {
    if (read(descriptor_, &information, sizeof information) != static_cast<ssize_t>(sizeof information)) {
      return;
    }
    Q_EMIT stopRequested(static_cast<int>(information.ssi_signo));
  }
}

}  // namespace brantis
