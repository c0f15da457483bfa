// The window-free half of start-up: the ten positional arguments with their defaults, the
// way numbers and the delay are read from them, the usage text and configureServer. Both the window program
// and the headless server configure through these, so one command line means the same session in either.
#pragma once

#include <cstdint>

#include "session/multicast_server.h"

namespace brantis {

// Argument positions after the program name (1 is the first argument).
enum ArgumentPosition : uint32_t {
  ArgumentFileName = 1,
  ArgumentSessionName = 2,
  ArgumentPassword = 3,
  ArgumentAutoStart = 4,
  ArgumentPacketSize = 5,
  ArgumentTcpPort = 6,
  ArgumentMulticastAddress = 7,
  ArgumentMulticastPort = 8,
  ArgumentPacketDelay = 9,
  ArgumentResolverPort = 10,
};

constexpr uint32_t PositionalArgumentCount = 10;
constexpr const char16_t* DefaultMulticastAddress = u"239.198.10.10";
constexpr const char16_t* ImageExtension = u".zev";
// The configured image name is copied with room for this many more characters.
constexpr uint32_t ExtensionRoom = 10;

// Exit codes of start-up: memory ran out while configuring; the front-end (the window, or the
// headless server's loop and output) could not be created.
constexpr uint32_t ExitOutOfMemory = 2;
constexpr uint32_t ExitNoFrontEnd = 71;

// The configuration a command line gives, defaults applied. The texts point into the
// argument vector (not copied); null where the argument is absent.
struct StartupArguments {
  const char16_t* fileName;
  const char16_t* sessionName;
  const char16_t* password;
  int32_t autoStart;
  int32_t packetSize;
  int32_t tcpPort;
  const char16_t* multicastAddress;
  int32_t multicastPort;
  double packetDelay;
  int32_t resolverPort;
};

// Reads the arguments by position; arguments beyond the tenth are ignored.
StartupArguments readStartupArguments(uint32_t count, char16_t* const* arguments);

// True when the command line is exactly one of "/?", "-?" or "?".
bool isUsageRequest(uint32_t count, char16_t* const* arguments);

// True when the command line is exactly "--help" or "-h" (the Linux forms), in any case.
bool isHelpOptionRequest(uint32_t count, char16_t* const* arguments);

// A decimal integer read as the C runtime's _wtoi reads it: leading white space, an optional
// sign, digits up to the first other character; no digits give 0, and a value beyond 32 bits
// is clamped to the nearest limit.
int32_t readIntegerArgument(const char16_t* text);

// A floating-point number read as wcstod reads it (white space, sign, decimal or hexadecimal
// digits with an exponent, "inf", "nan"), independent of the process's locale; no number
// gives 0.
double readSecondsArgument(const char16_t* text);

// "usage: <programName> <filename> ... <packetdelay>" as a new string; null when memory runs
// out.
char16_t* newUsageText(const char16_t* programName);

// The fields a command line gives.
constexpr uint32_t CommandLineSettings = SettingsImageName | SettingsSessionName | SettingsPassword |
                                         SettingsMulticastAddress | SettingsAutoStart | SettingsPacketSize |
                                         SettingsPacketDelay | SettingsTcpPort | SettingsMulticastPort |
                                         SettingsResolverPort;

// Configures the server in one call with the command line's settings (the image name given its
// extension) and those `settings` already names. Texts may be null (stored as empty). Returns
// 0, or 2 when memory ran out.
uint32_t configureServer(MulticastServer& server, const StartupArguments& arguments,
                         SessionSettings settings = {});

// A process exit status from an exit code: never above 255.
int exitStatusFor(uint32_t code);

}  // namespace brantis
