/*
 * Holds the table of options and the checks on their values. One table serves the command line by
 * name, abbreviation or position, and the settings file by exact key; two flags in each entry say
 * where it counts. The entry's kind then selects the check that valueProblem runs on the value's
 * text. The remaining functions prepare names and values for messages, writing into the caller's
 * buffer within its capacity.
 */
#include "console/option_table.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace brantis {

namespace {

// The order matters twice: optionSpec uses the OptionId as the index, and optionAtPosition takes
// the first ten entries as positions 1 to 10. The last two columns are the flags for the settings
// file and the command line.
constexpr OptionSpec Options[OptionCount] = {
    {"image", OptionId::Image, 1, ValueKind::Text, true, true},
    {"session-name", OptionId::SessionName, 2, ValueKind::Text, true, true},
    {"password-file", OptionId::PasswordFile, 3, ValueKind::Path, true, true},
    {"auto-start", OptionId::AutoStart, 4, ValueKind::Integer, true, true},
    {"packet-size", OptionId::PacketSize, 5, ValueKind::Integer, true, true},
    {"tcp-port", OptionId::TcpPort, 6, ValueKind::Port, true, true},
    {"multicast-address", OptionId::MulticastAddress, 7, ValueKind::Text, true, true},
    {"multicast-port", OptionId::MulticastPort, 8, ValueKind::Port, true, true},
    {"packet-delay", OptionId::PacketDelay, 9, ValueKind::Seconds, true, true},
    {"resolver-port", OptionId::ResolverPort, 10, ValueKind::Port, true, true},
    {"adaptive-pacing", OptionId::AdaptivePacing, 0, ValueKind::Switch, true, true},
    {"config", OptionId::Config, 0, ValueKind::Path, false, true},
    {"check", OptionId::Check, 0, ValueKind::Switch, false, true},
    {"events", OptionId::Events, 0, ValueKind::Path, true, true},
    {"state-dir", OptionId::StateDir, 0, ValueKind::Path, true, true},
    {"expect-digest", OptionId::ExpectDigest, 0, ValueKind::Digest, true, true},
    {"no-manifest", OptionId::NoManifest, 0, ValueKind::Switch, false, true},
    // The settings file says "manifest = no" where the command line says --no-manifest.
    {"manifest", OptionId::Manifest, 0, ValueKind::Switch, true, false},
    {"control-socket", OptionId::ControlSocket, 0, ValueKind::Path, true, true},
    {"control-group", OptionId::ControlGroup, 0, ValueKind::Text, true, true},
    {"version", OptionId::Version, 0, ValueKind::Switch, false, true},
    {"help", OptionId::Help, 0, ValueKind::Switch, false, true},
};

constexpr size_t QuotedBytes = 80;

bool sameName(const OptionSpec& spec, const char* name, size_t length) {
  return strlen(spec.name) == length && memcmp(spec.name, name, length) == 0;
}

bool abbreviates(const OptionSpec& spec, const char* name, size_t length) {
  // The name must be longer than what was typed, which also keeps memcmp inside it. An empty text
  // would otherwise abbreviate every option.
  return length > 0 && strlen(spec.name) > length && memcmp(spec.name, name, length) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!isDigit(text[i])) {
      return false;
    }
  }
  return length > 0;
}

bool isInteger(const char* value, size_t length) {
  // from_chars takes a minus sign but no plus sign; the positional form takes both.
  if (length > 1 && value[0] == '+' && isDigit(value[1])) {
    ++value;
    --length;
  }
  int32_t number = 0;
  const std::from_chars_result parsed = std::from_chars(value, value + length, number);
  // The end pointer refuses trailing text such as "12x"; the error code refuses what does not fit
  // 32 bits, such as 2147483648.
  return length > 0 && parsed.ec == std::errc() && parsed.ptr == value + length;
}

bool isPort(const char* value, size_t length) {
  uint32_t number = 0;
  const std::from_chars_result parsed = std::from_chars(value, value + length, number);
  return allDigits(value, length) && parsed.ec == std::errc() && parsed.ptr == value + length &&
         number <= 65535;
}

// Plain decimal notation only (from_chars reads no locale); "inf" and "nan" fail the range.
bool isDelay(const char* value, size_t length) {
  double seconds = 0.0;
  const std::from_chars_result parsed =
      std::from_chars(value, value + length, seconds, std::chars_format::general);
  // Comparisons with a NaN are false, so the range must be tested as being inside it, not as being
  // outside.
  return length > 0 && parsed.ec == std::errc() && parsed.ptr == value + length && seconds >= 0.0 &&
         seconds <= MaxPacketDelaySeconds;
}

bool isYesOrNo(const char* value, size_t length) {
  return (length == 3 && memcmp(value, "yes", 3) == 0) || (length == 2 && memcmp(value, "no", 2) == 0);
}

}  // namespace

const OptionSpec& optionSpec(OptionId id) { return Options[static_cast<uint32_t>(id)]; }

// The position counts from 1; 0 or a number above ten must not be passed.
const OptionSpec& optionAtPosition(uint32_t position) {
  // The first ten entries stand in the order of their positions.
  return Options[position - 1];
}

const OptionSpec* findOption(const char* name, size_t length, bool* ambiguous) {
  *ambiguous = false;
  const OptionSpec* found = nullptr;
  uint32_t abbreviated = 0;
  for (const OptionSpec& spec : Options) {
    if (!spec.onCommandLine) {
      continue;
    }
    if (sameName(spec, name, length)) {
      // An exact name wins at once, even if abbreviations were counted before it, and leaves
      // *ambiguous false.
      return &spec;
    }
    if (abbreviates(spec, name, length)) {
      found = &spec;
      ++abbreviated;
    }
  }
  *ambiguous = abbreviated > 1;
  // Null has two meanings, told apart by *ambiguous: "multicast" fits multicast-address and
  // multicast-port and sets it, while an unknown name leaves it false.
  return abbreviated == 1 ? found : nullptr;
}

const OptionSpec* findSettingKey(const char* key, size_t length) {
  for (const OptionSpec& spec : Options) {
    if (spec.inSettingsFile && sameName(spec, key, length)) {
      return &spec;
    }
  }
  return nullptr;
}

// Lists the candidates for an ambiguous name, as "--multicast-address, --multicast-port" for
// "multicast". The capacity must be at least 1, since the terminator is written first.
void listAbbreviated(const char* name, size_t length, char* out, size_t capacity) {
  size_t used = 0;
  out[0] = 0;
  for (const OptionSpec& spec : Options) {
    if (spec.onCommandLine && abbreviates(spec, name, length) && used < capacity) {
      const int written = snprintf(out + used, capacity - used, "%s--%s", used == 0 ? "" : ", ", spec.name);
      // snprintf returns the length the full text would have had, so after a cut this can pass the
      // capacity; the test in the loop then stops further writes before capacity - used wraps
      // around.
      used += written > 0 ? static_cast<size_t>(written) : 0;
    }
  }
}

// valueProblem accepts an empty Path as well, so a caller that wants it refused has to ask here.
bool takesEmptyValue(ValueKind kind) { return kind == ValueKind::Text; }

// Returns null for an acceptable value, else the end of a sentence that is to follow the value.
const char* valueProblem(ValueKind kind, const char* value, size_t length) {
  switch (kind) {
    case ValueKind::Switch:
      return isYesOrNo(value, length) ? nullptr : "is neither yes nor no";
    case ValueKind::Text:
    case ValueKind::Path:
      return nullptr;
    case ValueKind::Integer:
      return isInteger(value, length) ? nullptr : "is not a whole number";
    case ValueKind::Port:
      return isPort(value, length) ? nullptr : "is not a port number (0 to 65535)";
    case ValueKind::Seconds:
      // The limit is spelled out in this text and has to change together with
      // MaxPacketDelaySeconds.
      return isDelay(value, length) ? nullptr : "is not a delay in seconds from 0 to 0.1";
    case ValueKind::Digest: {
      char hex[DigestTextCapacity];
      return readDigestValue(value, length, hex) ? nullptr : "is not 64 hexadecimal digits";
    }
  }
  return nullptr;
}

// Writes the digest in lower case, which compareWithExpected relies on because it compares with
// strcmp. The buffer needs DigestTextCapacity bytes, and after a false return it may hold an
// unterminated part.
bool readDigestValue(const char* value, size_t length, char* hex) {
  if (length + 1 != DigestTextCapacity) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const char lower =
        value[i] >= 'A' && value[i] <= 'F' ? static_cast<char>(value[i] - 'A' + 'a') : value[i];
    if (!isDigit(lower) && !(lower >= 'a' && lower <= 'f')) {
      return false;
    }
    hex[i] = lower;
  }
  hex[length] = 0;
  return true;
}

size_t printableText(const char* text, size_t length, char* out, size_t capacity) {
  if (capacity == 0) {
    return 0;
  }
  size_t used = 0;
  for (size_t i = 0; i < length && used + 1 < capacity; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Control bytes become '?', so a value cannot break the line of a message; bytes from 0x80 up
    // pass unchanged, which keeps UTF-8 text readable.
    out[used++] = byte < 0x20 || byte == 0x7F ? '?' : text[i];
  }
  out[used] = 0;
  return used;
}

void quoteForMessage(const char* value, size_t length, char* out, size_t capacity) {
  // A cut value ends before a whole character, not inside one.
  size_t shown = length;
  if (length > QuotedBytes) {
    shown = QuotedBytes;
    // value[shown] is the first byte left out. If a two-byte character fills bytes 79 and 80, byte
    // 80 is a continuation byte, so the cut moves back to 79 and drops the whole character.
    while (shown > 0 && (static_cast<unsigned char>(value[shown]) & 0xC0) == 0x80) {
      --shown;
    }
  }
  // Two quotes and the terminator need three bytes; with less the result is an empty text.
  if (capacity < 3) {
    printableText("", 0, out, capacity);
    return;
  }
  out[0] = '"';
  // Passing capacity - 2 keeps room for the closing quote and the terminator after the longest
  // text.
  size_t used = 1 + printableText(value, shown, out + 1, capacity - 2);
  // The dots go in only if the quote and terminator still fit behind them: with 80 bytes shown,
  // used is 81 and the capacity must be at least 86.
  if (shown < length && used + 4 < capacity) {
    memcpy(out + used, "...", 3);
    used += 3;
  }
  out[used++] = '"';
  out[used] = 0;
}

}  // namespace brantis
