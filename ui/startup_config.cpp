#include "ui/startup_config.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstdint>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "session/multicast_server.h"
#include "support/paths.h"

namespace brantis {

namespace {

constexpr const char16_t* UsageArguments =
    u"<filename> <multicastsessionname> <password> <autostart> <packetsize> <tcpport> <multicastaddress> "
    u"<multicastport> <packetdelay>";

// The characters the C runtime's wide parsers take as white space before a number.
bool isSpace(char16_t character) { return character == u' ' || (character >= u'\t' && character <= u'\r'); }

const char16_t* argumentAt(uint32_t count, char16_t* const* arguments, uint32_t position) {
  return position <= count ? arguments[position - 1] : nullptr;
}

int32_t integerAt(uint32_t count, char16_t* const* arguments, uint32_t position, int32_t otherwise) {
  const char16_t* text = argumentAt(count, arguments, position);
  return text == nullptr ? otherwise : readIntegerArgument(text);
}

// The numbers are parsed in the "C" locale whatever the process has set (a window toolkit
// may switch the process to the user's locale, which would change the decimal point).
locale_t numberLocale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

StartupArguments readStartupArguments(uint32_t count, char16_t* const* arguments) {
  if (arguments == nullptr) {
    count = 0;
  }
  StartupArguments result{};
  result.fileName = argumentAt(count, arguments, ArgumentFileName);
  result.sessionName = argumentAt(count, arguments, ArgumentSessionName);
  result.password = argumentAt(count, arguments, ArgumentPassword);
  result.autoStart = integerAt(count, arguments, ArgumentAutoStart, 0);
  result.packetSize = integerAt(count, arguments, ArgumentPacketSize, 0);
  if (result.packetSize == 0) {
    result.packetSize = static_cast<int32_t>(DefaultPacketSize);
  }
  result.tcpPort = integerAt(count, arguments, ArgumentTcpPort, 0);
  result.multicastAddress = argumentAt(count, arguments, ArgumentMulticastAddress);
  if (result.multicastAddress == nullptr || result.multicastAddress[0] == 0) {
    result.multicastAddress = DefaultMulticastAddress;
  }
  result.multicastPort = integerAt(count, arguments, ArgumentMulticastPort, 0);
  const char16_t* delay = argumentAt(count, arguments, ArgumentPacketDelay);
  result.packetDelay = delay == nullptr ? 0.0 : readSecondsArgument(delay);
  result.resolverPort = integerAt(count, arguments, ArgumentResolverPort, 0);
  if (result.resolverPort == 0) {
    result.resolverPort = static_cast<int32_t>(DefaultResolverPort);
  }
  return result;
}

bool isUsageRequest(uint32_t count, char16_t* const* arguments) {
  if (count != 1 || arguments == nullptr || arguments[0] == nullptr) {
    return false;
  }
  const char16_t* word = arguments[0];
  for (const char16_t* request : {u"/?", u"-?", u"?"}) {
    if (wideCompareIgnoreAsciiCase(word, request) == 0) {
      return true;
    }
  }
  return false;
}

bool isHelpOptionRequest(uint32_t count, char16_t* const* arguments) {
  if (count != 1 || arguments == nullptr || arguments[0] == nullptr) {
    return false;
  }
  return wideCompareIgnoreAsciiCase(arguments[0], u"--help") == 0 ||
         wideCompareIgnoreAsciiCase(arguments[0], u"-h") == 0;
}

int32_t readIntegerArgument(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  while (isSpace(*text)) {
    ++text;
  }
  bool negative = false;
  if (*text == u'+' || *text == u'-') {
    negative = *text == u'-';
    ++text;
  }
  // Accumulate the magnitude with a ceiling just above the 32-bit range; clamp at the end.
  constexpr int64_t Ceiling = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    if (magnitude < Ceiling) {
      magnitude = magnitude * 10 + (*text - u'0');
    }
  }
  if (magnitude > Ceiling) {
    magnitude = Ceiling;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

double readSecondsArgument(const char16_t* text) {
  if (text == nullptr) {
    return 0.0;
  }
  while (isSpace(*text)) {
    ++text;
  }
  // Everything a number can be made of is ASCII: copy that prefix for the 8-bit parser.
  char ascii[2048];
  size_t length = 0;
  for (; length + 1 < sizeof ascii; ++length) {
    const char16_t character = text[length];
    const bool numberCharacter =
        (character >= u'0' && character <= u'9') || (character >= u'a' && character <= u'z') ||
        (character >= u'A' && character <= u'Z') || character == u'.' || character == u'+' ||
        character == u'-' || character == u'_' || character == u'(' || character == u')';
    if (!numberCharacter) {
      break;
    }
    ascii[length] = static_cast<char>(character);
  }
  ascii[length] = 0;

  const locale_t locale = numberLocale();
  if (locale != static_cast<locale_t>(nullptr)) {
    return strtod_l(ascii, nullptr, locale);
  }
  // Without a locale object, the standard parser (locale-free too) covers the plain forms.
  const char* begin = ascii;
  bool negative = false;
  if (*begin == '+' || *begin == '-') {
    negative = *begin == '-';
    ++begin;
  }
  double value = 0.0;
  const std::from_chars_result parsed = std::from_chars(begin, ascii + length, value);
  if (parsed.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

char16_t* newUsageText(const char16_t* programName) {
  constexpr const char16_t* Prefix = u"usage: ";
  const size_t prefixLength = wideLength(Prefix);
  const size_t nameLength = wideLength(programName);
  const size_t argumentsLength = wideLength(UsageArguments);
  const size_t length = prefixLength + nameLength + 1 + argumentsLength;
  auto* text = static_cast<char16_t*>(allocate(wideBytesFor(length)));
  if (text == nullptr) {
    return nullptr;
  }
  wideCopy(text, prefixLength + 1, Prefix);
  wideCopy(text + prefixLength, nameLength + 1, programName);
  text[prefixLength + nameLength] = u' ';
  wideCopy(text + prefixLength + nameLength + 1, argumentsLength + 1, UsageArguments);
  return text;
}

uint32_t configureServer(MulticastServer& server, const StartupArguments& arguments,
                         SessionSettings settings) {
  settings.given |= CommandLineSettings;
  settings.autoStart = arguments.autoStart;
  settings.packetSize = static_cast<uint32_t>(arguments.packetSize);
  settings.tcpPort = static_cast<uint32_t>(arguments.tcpPort);
  settings.multicastPort = static_cast<uint32_t>(arguments.multicastPort);
  settings.packetDelaySeconds = arguments.packetDelay;
  settings.resolverPort = static_cast<uint32_t>(arguments.resolverPort);
  settings.sessionName = arguments.sessionName;
  settings.password = arguments.password;
  settings.multicastAddress = arguments.multicastAddress;

  // The name is given its extension in a copy with room to spare; without memory for the
  // copy the name is used as it stands.
  char16_t* nameCopy = nullptr;
  settings.imageName = arguments.fileName;
  if (arguments.fileName != nullptr) {
    const size_t length = wideLength(arguments.fileName);
    const size_t capacity = length + ExtensionRoom + 1;
    nameCopy = static_cast<char16_t*>(allocate(wideBytesFor(capacity)));
    if (nameCopy != nullptr) {
      wideCopy(nameCopy, capacity, arguments.fileName);
      ensureExtension(nameCopy, static_cast<uint32_t>(capacity), ImageExtension);
      settings.imageName = nameCopy;
    }
  }
  const SettingsOutcome outcome = server.configure(settings);
  release(nameCopy);
  return outcome == SettingsOutcome::Stored ? 0 : ExitOutOfMemory;
}

int exitStatusFor(uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace brantis
