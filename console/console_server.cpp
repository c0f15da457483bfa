#include "console/console_server.h"

#include <unistd.h>

#include "console/console_loop.h"
#include "server/log.h"
#include "ui/texts.h"

namespace brantis {

ConsoleServer::ConsoleServer(ConsoleLoop& loop)
    : loop_(loop), progress_(*this, isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1) {}

ConsoleServer::~ConsoleServer() {
  stopMulticast();
  stopSession();
  progress_.stop();
}

void ConsoleServer::onStateChange(int32_t code) {
  // The status line is cleared before the stop is logged, and the start is logged before
  // the first progress line.
  if (code == MulticastStopped) {
    progress_.stop();
  }
  if (code >= ServerStarted && code <= MulticastResumed) {
    logText(TextServerStarted + static_cast<uint32_t>(code - ServerStarted));
  }
  if (code == MulticastStarted && !progress_.start()) {
    logMessage(u"Progress is not shown: no thread could be started for it\n");
  }
}

void ConsoleServer::onMulticastDone() {
  // After a complete multicast the clients may still fetch what they missed over their
  // connections; after a failed one there is nothing to wait for.
  if (lastMulticastResult.load() == 0) {
    loop_.requestExitWhenClientsLeft(0);
  } else {
    loop_.requestExit(ExitMulticastIncomplete);
  }
}

}  // namespace brantis
