// The ten settings of a session as the settings list shows and takes them: their rows,
// names and identifiers, the text each value is shown as, and how a typed text is parsed and
// stored. Window-free: the rules work on the server's fields alone.
#pragma once

#include <cstdint>

#include "server/server_reports.h"

namespace brantis {

class MulticastServer;

struct SettingRow {
  SettingId id;
  const char16_t* name;
};

constexpr uint32_t SettingRowCount = 10;
extern const SettingRow SettingRows[SettingRowCount];

// Every Value text fits this buffer; longer ones are cut to one character less.
constexpr uint32_t SettingTextCapacity = 128;

// What the Password row shows for any password that is not empty.
constexpr const char16_t* PasswordMask = u"*************";

// The text of the setting's current value (always terminated, cut to fit; empty for an id
// outside the table). The Filename summary scans the image files under the set's lock.
void formatSetting(MulticastServer& server, int32_t id, char16_t* buffer, uint32_t capacity);

// Drops the spaces around the text (in place), parses it by the setting's rule and stores
// the result. A text that does not parse stores what the rule gives for it (0 for numbers;
// Packet Size and Packet Delay then keep their values).
void applySetting(MulticastServer& server, int32_t id, char16_t* text);

// Removes leading and trailing U+0020 in place; other white space stays.
void trimSpaces(char16_t* text);

// An unsigned 32-bit number read as the C runtime's wcstoul reads it with base 0: white
// space, a sign, then "0x" for hexadecimal, a leading 0 for octal, decimal otherwise, up to
// the first character that does not fit. No digits give 0, a minus sign negates modulo 2^32,
// and a value beyond 32 bits gives 4294967295 whatever its sign.
uint32_t parseUnsignedBase0(const char16_t* text);

}  // namespace brantis
