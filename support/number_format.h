// Short UTF-16 texts for the operator: byte counts with an IEC unit suffix (the image size
// in the settings list), and the date and time that begin every log line.
#pragma once

#include <cstdint>

namespace brantis {

// Room for the longest scaled-number text, 2^64 - 1 unscaled with its six group separators
// (26 characters), and a terminator.
constexpr uint32_t ScaledNumberCapacity = 27;

// Writes the value, divided by the largest power of 1024 not above it and followed by its
// unit ("KiB" to "EiB") when it is not 0 and at least `threshold`, rounded to `decimals`
// (clamped to 0..3) with trailing zeros dropped and the integer digits grouped by ",".
// Cut to the capacity and terminated (when it is not 0); returns the buffer.
char16_t* formatScaledNumber(uint64_t value, char16_t* buffer, uint32_t capacity, uint64_t threshold,
                             int32_t decimals);

// Each result is a value of its own: the log formats time stamps on several threads at once.
// The capacities hold every field at its widest (ten digits).
constexpr uint32_t DateTextCapacity = 33;
constexpr uint32_t TimeTextCapacity = 28;

struct DateText {
  char16_t text[DateTextCapacity];
};

struct TimeText {
  char16_t text[TimeTextCapacity];
};

// "MM/DD/YYYY".
DateText formatDate(uint32_t month, uint32_t day, uint32_t year);

// "hh:mm:ss AM" on the 12-hour clock, from an hour of 0 to 23 (0 shows as 12 AM).
TimeText formatTime(uint32_t hour, uint32_t minute, uint32_t second);

}  // namespace brantis
