#include "ui/window/settings_rules.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
#include "session/multicast_server.h"
#include "support/format_bounded.h"
#include "support/number_format.h"
#include "support/text_conversion.h"
#include "ui/startup_config.h"
#include "ui/texts.h"

namespace brantis {

const SettingRow SettingRows[SettingRowCount] = {
    {SettingFilename, u"Filename"},
    {SettingSessionName, u"Session Name"},
    {SettingPassword, u"Password"},
    {SettingAutoStart, u"Auto Start"},
    {SettingTcpPort, u"TCP Port"},
    {SettingMulticastAddress, u"Multicast Address"},
    {SettingMulticastPort, u"Multicast Port"},
    {SettingPacketSize, u"Packet Size"},
    {SettingPacketDelay, u"Packet Delay"},
    {SettingAdaptivePacing, u"Adaptive Pacing"},
};

namespace {

constexpr uint32_t SizeThreshold = 1024;
constexpr int32_t SizeDecimals = 2;

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool isSpace(char16_t character) { return character == u' ' || (character >= u'\t' && character <= u'\r'); }

// The digit's value, or 36 for a character that is no digit in any base.
uint32_t digitValue(char16_t character) {
  if (character >= u'0' && character <= u'9') {
    return static_cast<uint32_t>(character - u'0');
  }
  if (character >= u'a' && character <= u'z') {
    return static_cast<uint32_t>(character - u'a') + 10;
  }
  if (character >= u'A' && character <= u'Z') {
    return static_cast<uint32_t>(character - u'A') + 10;
  }
  // 36 is above the largest digit of any base used here, so the terminator and punctuation both
  // end a digit loop.
  return 36;
}

// Yes or No, On or Off, 1 or 0 (in any case) set the switch; any other text leaves it.
void readSwitch(const char16_t* text, bool* value) {
  for (const char16_t* on : {u"yes", u"on", u"1"}) {
    // The whole text must match: "YES" sets the switch, "yes please" changes nothing.
    if (wideCompareIgnoreAsciiCase(text, on) == 0) {
      *value = true;
      return;
    }
  }
  for (const char16_t* off : {u"no", u"off", u"0"}) {
    if (wideCompareIgnoreAsciiCase(text, off) == 0) {
      *value = false;
      return;
    }
  }
}

// A stored 8-bit text shown as typed: decoded by the same automatic rule that encoded it,
// so that a name with characters above U+00FF (kept as UTF-8) does not show its bytes.
void formatStoredText(const char* stored, char16_t* buffer, uint32_t capacity) {
  char16_t* text = newWide(conversionCodePage, stored);
  if (text != nullptr) {
    wideCopy(buffer, capacity, text);
    release(text);
    return;
  }
  // When the conversion gives nothing, the bytes are formatted directly, and a null field shows as
  // empty text.
  formatBounded(buffer, capacity, u"%hs", stored == nullptr ? "" : stored);
}

void formatFileSummary(MulticastServer& server, char16_t* buffer, uint32_t capacity) {
  // Emptied first, so that a failed allocation or a server without a named image leaves an empty
  // text instead of the buffer's old content.
  buffer[0] = 0;
  // The name shows within the same capacity, so a copy of that length is all the text needs.
  auto* name = static_cast<char16_t*>(allocate(wideBytesFor(capacity)));
  if (name == nullptr) {
    return;
  }
  const ImageSummary summary = server.imageSummary(name, capacity);
  // A name with no files behind it is still shown, inside the not-found text; the size is
  // formatted only when there are files to sum.
  if (summary.named && summary.fileCount == 0) {
    formatBounded(buffer, capacity, lookupText(TextFileNotFound), name);
  } else if (summary.named) {
    char16_t size[ScaledNumberCapacity];
    formatScaledNumber(summary.totalSize, size, ScaledNumberCapacity, SizeThreshold, SizeDecimals);
    formatBounded(buffer, capacity, lookupText(TextFileSummary), name, summary.fileCount, size);
  }
  release(name);
}

}  // namespace

void trimSpaces(char16_t* text) {
  if (text == nullptr) {
    return;
  }
  size_t start = 0;
  while (text[start] == u' ') {
    ++start;
  }
  size_t end = wideLength(text);
  // The bound at start matters for a text of spaces alone: end stops there, the length becomes 0
  // and the result is empty.
  while (end > start && text[end - 1] == u' ') {
    --end;
  }
  // Source and target overlap, hence memmove. For "  80 " start is 2 and end is 4, so two
  // characters move to the front and the terminator goes to index 2.
  std::memmove(text, text + start, (end - start) * sizeof(char16_t));
  text[end - start] = 0;
}

uint32_t parseUnsignedBase0(const char16_t* text) {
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
  uint32_t base = 10;
  // The prefix counts only when a hexadecimal digit follows: "0x1F" gives 31, while "0xZ" falls to
  // the octal branch, reads the 0 and stops at the x, giving 0.
  if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X') && digitValue(text[2]) < 16) {
    base = 16;
    text += 2;
  } else if (text[0] == u'0') {
    // The leading 0 is not skipped, as it is a valid octal digit itself: "010" gives 8 and a lone
    // "0" gives 0.
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; digitValue(*text) < base; ++text) {
    value = value * base + digitValue(*text);
    // Clamping at each step keeps the next product well inside 64 bits however many digits follow,
    // while the flag remembers the overflow.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  if (overflow) {
    return UINT32_MAX;
  }
  const auto magnitude = static_cast<uint32_t>(value);
  // Unsigned subtraction wraps, so "-3" gives 4294967293, which the Auto Start rule relies on to
  // recognise a negative number.
  return negative ? 0u - magnitude : magnitude;
}

void formatSetting(MulticastServer& server, int32_t id, char16_t* buffer, uint32_t capacity) {
  if (capacity == 0) {
    return;
  }
  buffer[0] = 0;
  const SessionSettingsView view = server.settingsView();
  switch (id) {
    case SettingFilename:
      formatFileSummary(server, buffer, capacity);
      break;
    case SettingSessionName:
      formatStoredText(view.sessionName, buffer, capacity);
      break;
    case SettingMulticastAddress:
      formatStoredText(view.multicastAddress, buffer, capacity);
      break;
    case SettingPassword:
      if (view.passwordSet) {
        wideCopy(buffer, capacity, PasswordMask);
      }
      break;
    case SettingAutoStart:
      formatBounded(buffer, capacity, u"%u", view.autoStartClients);
      break;
    case SettingTcpPort:
      formatBounded(buffer, capacity, u"%u", view.tcpPort);
      break;
    case SettingMulticastPort:
      formatBounded(buffer, capacity, u"%u", view.multicastPort);
      break;
    case SettingPacketSize:
      formatBounded(buffer, capacity, u"%u", view.packetSize);
      break;
    case SettingPacketDelay: {
      formatBounded(buffer, capacity, u"%.9f",
                    static_cast<double>(view.packetDelayTicks) / static_cast<double>(CounterFrequency));
      break;
    }
    case SettingAdaptivePacing:
      formatBounded(buffer, capacity, u"%s", view.adaptivePacing ? u"Yes" : u"No");
      break;
    default:
      break;
  }
}

void applySetting(MulticastServer& server, int32_t id, char16_t* text) {
  trimSpaces(text);
  SessionSettings settings;
  switch (id) {
    case SettingSessionName:
      settings.given = SettingsSessionName;
      settings.sessionName = text;
      break;
    case SettingMulticastAddress:
      settings.given = SettingsMulticastAddress;
      settings.multicastAddress = text;
      break;
    case SettingPassword:
      settings.given = SettingsPassword;
      settings.password = text;
      break;
    case SettingTcpPort:
      settings.given = SettingsTcpPort;
      settings.tcpPort = parseUnsignedBase0(text);
      break;
    case SettingMulticastPort:
      settings.given = SettingsMulticastPort;
      settings.multicastPort = parseUnsignedBase0(text);
      break;
    case SettingAutoStart:
      settings.given = SettingsAutoStart;
      settings.autoStart = static_cast<int32_t>(parseUnsignedBase0(text));
      break;
    case SettingPacketSize:
      settings.given = SettingsPacketSize;
      settings.packetSize = parseUnsignedBase0(text);
      break;
    case SettingFilename:
      settings.given = SettingsImageName;
      settings.imageName = text;
      break;
    case SettingPacketDelay:
      settings.given = SettingsPacketDelay;
      settings.packetDelaySeconds = readSecondsArgument(text);
      break;
    case SettingAdaptivePacing:
      settings.adaptivePacing = server.settingsView().adaptivePacing;
      readSwitch(text, &settings.adaptivePacing);
      settings.given = SettingsAdaptivePacing;
      break;
    default:
      break;
  }
  // The list edits only while the session is stopped; what could not be stored shows empty.
  server.configure(settings);
}

}  // namespace brantis
