// The options of brantis-server and the keys of its settings file: each name, the argument
// position that gives the same setting in the positional form, and what its value must look
// like. An option and a settings-file line are checked here alike, so that both refuse the
// same mistakes in the same words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

enum class OptionId : uint8_t {
  Image,
  SessionName,
  PasswordFile,
  AutoStart,
  PacketSize,
  TcpPort,
  MulticastAddress,
  MulticastPort,
  PacketDelay,
  ResolverPort,
  AdaptivePacing,
  Config,
  Check,
  Events,
  StateDir,
  ExpectDigest,
  NoManifest,
  Manifest,
  ControlSocket,
  ControlGroup,
  Version,
  Help,
};
constexpr uint32_t OptionCount = 22;

enum class ValueKind : uint8_t {
  Switch,   // no value on the command line; yes or no in the settings file
  Text,     // any text; empty stands for the default
  Path,     // a file name, not empty
  Integer,  // a whole number within 32 bits, with an optional sign
  Port,     // 0 to 65535
  Seconds,  // a decimal number of seconds from 0 to MaxPacketDelaySeconds
  Digest,   // an image digest: 64 hexadecimal digits, either case
};

// The longest delay between datagrams the server takes.
constexpr double MaxPacketDelaySeconds = 0.1;

struct OptionSpec {
  const char* name;  // without "--"; also the key in the settings file
  OptionId id;
  uint32_t position;  // the positional argument (1 to 10) of the same setting; 0: none
  ValueKind kind;
  bool inSettingsFile;
  bool onCommandLine;  // false for a key that only the settings file has
};

const OptionSpec& optionSpec(OptionId id);

// The option whose position is 1 to 10.
const OptionSpec& optionAtPosition(uint32_t position);

// The option with exactly this name, else the only one the name abbreviates. Null when none
// fits, and also when several do (then *ambiguous is set).
const OptionSpec* findOption(const char* name, size_t length, bool* ambiguous);

// The settings-file key with exactly this name (no abbreviations in a file), or null.
const OptionSpec* findSettingKey(const char* key, size_t length);

// "--packet-size, --packet-delay": the options the name abbreviates, into out.
void listAbbreviated(const char* name, size_t length, char* out, size_t capacity);

// Whether a value of this kind may be empty (an empty text keeps the default).
bool takesEmptyValue(ValueKind kind);

// Null when the value fits the kind (a switch's value is yes or no); otherwise why not, in
// words that follow the quoted value ("is not a whole number").
const char* valueProblem(ValueKind kind, const char* value, size_t length);

// An image digest as text: 64 hex digits and a terminator.
constexpr size_t DigestTextCapacity = 65;

// An image digest's 64 hex digits (either case) into hex, in lowercase as the log shows them
// (DigestTextCapacity bytes); false when the text is not one.
bool readDigestValue(const char* value, size_t length, char* hex);

// The text for a message, control characters shown as '?', cut to fit; returns its length.
// Outside input never reaches the terminal as it came.
size_t printableText(const char* text, size_t length, char* out, size_t capacity);

// The value for a message: between double quotes, control characters shown as '?', cut with
// "..." after 80 bytes.
void quoteForMessage(const char* value, size_t length, char* out, size_t capacity);

}  // namespace brantis
