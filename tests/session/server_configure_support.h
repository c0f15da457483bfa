// The tests' ways of configuring a server: the ten command-line values spelled out one by one,
// and the packet delay alone, each through the server's one configure call.
#pragma once

#include <cstdint>

#include "session/multicast_server.h"
#include "ui/startup_config.h"

namespace brantis {

inline uint32_t configureServer(MulticastServer& server, int32_t autoStart, int32_t tcpPort,
                                const char16_t* sessionName, const char16_t* password,
                                const char16_t* multicastAddress, int32_t multicastPort, int32_t packetSize,
                                const char16_t* fileName, double packetDelay, int32_t resolverPort) {
  return configureServer(server,
                         StartupArguments{fileName, sessionName, password, autoStart, packetSize, tcpPort,
                                          multicastAddress, multicastPort, packetDelay, resolverPort});
}

inline void setPacketDelay(MulticastServer& server, double seconds) {
  SessionSettings settings;
  settings.given = SettingsPacketDelay;
  settings.packetDelaySeconds = seconds;
  server.configure(settings);
}

}  // namespace brantis
