// Every value an operator sets for a session, in one struct: a front-end fills the fields it
// changes, names them in `given`, and hands the struct to MulticastServer::configure, which
// checks and stores them in one place, never while the session runs.
#pragma once

#include <cstdint>

// The defaults (DefaultPacketSize, DefaultResolverPort) a front-end falls back on.
#include "multicast/multicast_settings.h"

namespace brantis {

// The fields of SessionSettings, as bits of its `given`.
enum SessionSettingField : uint32_t {
  SettingsImageName = 1u << 0,
  SettingsSessionName = 1u << 1,
  SettingsPassword = 1u << 2,
  SettingsMulticastAddress = 1u << 3,
  SettingsAutoStart = 1u << 4,
  SettingsPacketSize = 1u << 5,
  SettingsPacketDelay = 1u << 6,
  SettingsTcpPort = 1u << 7,
  SettingsMulticastPort = 1u << 8,
  SettingsResolverPort = 1u << 9,
  SettingsAdaptivePacing = 1u << 10,
  SettingsManifest = 1u << 11,
  SettingsStateFolder = 1u << 12,
};

// The texts are the caller's, copied by the call; a null text is stored as the empty one.
struct SessionSettings {
  uint32_t given = 0;
  const char16_t* imageName = nullptr;
  const char16_t* sessionName = nullptr;
  const char16_t* password = nullptr;
  const char16_t* multicastAddress = nullptr;
  // Clients whose readiness starts the multicast (0: the operator starts it); negative, the
  // magnitude counts and the program ends when that multicast is done.
  int32_t autoStart = 0;
  // 0 keeps the size in force.
  uint32_t packetSize = 0;
  // Above the server's maximum, negative or not a number keeps the delay in force.
  double packetDelaySeconds = 0.0;
  uint32_t tcpPort = 0;
  uint32_t multicastPort = 0;
  uint32_t resolverPort = 0;
  bool adaptivePacing = false;
  bool manifest = true;
  // Null for the default folder.
  const char* stateFolder = nullptr;
};

// What configure did: stored everything; stored nothing because the session runs; or stored
// what it could while memory ran out (a text that could not be stored is then empty, or the
// image has no name).
enum class SettingsOutcome { Stored, SessionRunning, OutOfMemory };

// The settings in force, as a front-end shows them. The texts are the server's own 8-bit
// copies, valid until the next configure; the ports are those in effect.
struct SessionSettingsView {
  const char* sessionName = nullptr;
  const char* multicastAddress = nullptr;
  bool passwordSet = false;
  uint32_t autoStartClients = 0;
  bool exitWhenDone = false;
  uint32_t packetSize = 0;
  uint32_t packetDelayTicks = 0;
  uint32_t tcpPort = 0;
  uint32_t multicastPort = 0;
  uint32_t resolverPort = 0;
  bool adaptivePacing = false;
};

}  // namespace brantis
