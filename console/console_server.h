// The server object of the headless program: it reports the server's state changes as the
// window does, by the log texts 130 to 135, and ends the program through the console loop
// when a multicast with a negative Auto Start is done.
#pragma once

#include <cstdint>

#include "server/multicast_server.h"

namespace brantis {

class ConsoleLoop;

class ConsoleServer final : public MulticastServer {
 public:
  explicit ConsoleServer(ConsoleLoop& loop) : loop_(loop) {}
  // The server's threads call the notifications below: they are stopped before this object
  // stops being a ConsoleServer.
  ~ConsoleServer() override;

  // Runs on the reporting thread; only logs, which never waits.
  void onStateChange(int32_t code) override;
  // Runs on the multicast thread once it has finished.
  void onMulticastDone() override;

 private:
  ConsoleLoop& loop_;
};

}  // namespace brantis
