#include "console/console_server.h"

#include <unistd.h>

#include <cstdio>

#include "console/console_loop.h"
#include "platform/memory.h"
#include "server/log.h"
#include "support/utf8_codec.h"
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
  if (code == ServerStarted) {
    served_.store(true);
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
  if (lastMulticastResult() == Result::Complete) {
    loop_.requestExitWhenClientsLeft(0);
  } else {
    loop_.requestExit(ExitMulticastIncomplete);
  }
}

void ConsoleServer::onStartRefused(const char16_t* reason) {
  const int32_t needed = utf8LengthOfUtf16(reason, -1);
  char* text = needed <= 0 ? nullptr : static_cast<char*>(allocate(static_cast<size_t>(needed)));
  if (text != nullptr && encodeUtf8(text, needed, reason, -1) > 0) {
    fprintf(stderr, "brantis-server: the server cannot start: %s\n", text);
  } else {
    fputs("brantis-server: the server cannot start; the log says why\n", stderr);
  }
  fflush(stderr);
  release(text);
  // A later start (the operator's command) only reports: the session may be started again
  // once the image is mended.
  if (!served_.load()) {
    loop_.requestExit(ExitStartRefused);
  }
}

}  // namespace brantis
