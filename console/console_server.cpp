#include "console/console_server.h"

#include "console/console_loop.h"
#include "server/log.h"
#include "ui/texts.h"

namespace brantis {

ConsoleServer::~ConsoleServer() {
  stopMulticast();
  stopSession();
}

void ConsoleServer::onStateChange(int32_t code) {
  if (code >= ServerStarted && code <= MulticastResumed) {
    logText(TextServerStarted + static_cast<uint32_t>(code - ServerStarted));
  }
}

void ConsoleServer::onMulticastDone() {
  loop_.requestExit(lastMulticastResult.load() == 0 ? 0 : ExitMulticastIncomplete);
}

}  // namespace brantis
