#include "support/number_format.h"

#include <cmath>

#include "support/format_bounded.h"
#include "support/text_conversion.h"

namespace brantis {

namespace {

constexpr int32_t MaximumDecimals = 3;

// Enough for the 20 digits of 2^64 - 1 and a terminator.
constexpr int32_t DigitCapacity = 24;

const char16_t* const UnitSuffixes[7] = {u"", u"KiB", u"MiB", u"GiB", u"TiB", u"PiB", u"EiB"};

// The rounded number as plain digits and the count of them that stand before the point.
struct Digits {
  char text[DigitCapacity];
  int32_t pointPosition;
};

// Decimal digits of n without leading zeros (none at all for 0).
int32_t writeDecimal(uint64_t n, char* text) {
  char reversed[DigitCapacity];
  int32_t count = 0;
  for (; n != 0; n /= 10) {
    reversed[count++] = static_cast<char>('0' + n % 10);
  }
  for (int32_t i = 0; i < count; ++i) {
    text[i] = reversed[count - 1 - i];
  }
  text[count] = 0;
  return count;
}

// An unscaled value is an integer already; its digits stay exact beyond a double's 53 bits.
Digits integerDigits(uint64_t value) {
  Digits digits{};
  digits.pointPosition = writeDecimal(value, digits.text);
  return digits;
}

// The number is value / 1024^unit, at least 1 and below 2^11. As a double it is exactly
// mantissa / 2^shift with shift between 42 and 52, so its binary fraction yields exact decimal
// digits, and a following digit of 5 or more rounds up (also on an exact tie).
Digits scaledDigits(double number, int32_t decimals) {
  int exponent = 0;
  const double fraction = std::frexp(number, &exponent);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int32_t shift = 53 - exponent;
  const uint64_t mask = (uint64_t{1} << shift) - 1;

  uint64_t rounded = mantissa >> shift;
  uint64_t rest = mantissa & mask;
  for (int32_t i = 0; i < decimals; ++i) {
    rest *= 10;
    rounded = rounded * 10 + (rest >> shift);
    rest &= mask;
  }
  if (((rest * 10) >> shift) >= 5) {
    ++rounded;
  }
  Digits digits{};
  digits.pointPosition = writeDecimal(rounded, digits.text) - decimals;
  return digits;
}

// Appends to a caller's buffer, keeping the last place for the terminator.
struct BoundedText {
  char16_t* buffer;
  uint32_t capacity;
  uint32_t length;

  void put(char16_t c) {
    if (length + 1 < capacity) {
      buffer[length++] = c;
    }
  }
};

}  // namespace

char16_t* formatScaledNumber(uint64_t value, char16_t* buffer, uint32_t capacity, uint64_t threshold,
                             int32_t decimals) {
  if (buffer == nullptr || capacity == 0) {
    return buffer;
  }
  decimals = decimals < 0 ? 0 : (decimals > MaximumDecimals ? MaximumDecimals : decimals);

  int32_t unit = 0;
  Digits digits{};
  if (value != 0 && value >= threshold) {
    unit = 6;
    uint64_t divisor = uint64_t{1} << 60;
    while (value < divisor) {
      divisor >>= 10;
      --unit;
    }
    digits = scaledDigits(static_cast<double>(value) / static_cast<double>(divisor), decimals);
  } else {
    digits = integerDigits(value);
  }

  char16_t wide[DigitCapacity];
  toWide(conversionCodePage, wide, DigitCapacity, digits.text, -1);
  int32_t digitCount = 0;
  while (wide[digitCount] != 0) {
    ++digitCount;
  }

  BoundedText out{buffer, capacity, 0};
  const int32_t integerCount = digits.pointPosition;
  if (integerCount == 0) {
    out.put(u'0');
  }
  for (int32_t i = 0; i < integerCount; ++i) {
    if (i > 0 && (integerCount - i) % 3 == 0) {
      out.put(u',');
    }
    out.put(wide[i]);
  }
  int32_t fractionEnd = digitCount;
  while (fractionEnd > integerCount && wide[fractionEnd - 1] == u'0') {
    --fractionEnd;
  }
  if (fractionEnd > integerCount) {
    out.put(u'.');
    for (int32_t i = integerCount; i < fractionEnd; ++i) {
      out.put(wide[i]);
    }
  }
  for (const char16_t* suffix = UnitSuffixes[unit]; *suffix != 0; ++suffix) {
    out.put(*suffix);
  }
  buffer[out.length] = 0;
  return buffer;
}

DateText formatDate(uint32_t month, uint32_t day, uint32_t year) {
  DateText result{};
  formatBounded(result.text, DateTextCapacity, u"%02u/%02u/%04u", month, day, year);
  return result;
}

TimeText formatTime(uint32_t hour, uint32_t minute, uint32_t second) {
  const uint32_t clockHour = hour % 12 == 0 ? 12 : hour % 12;
  const char16_t letter = hour % 24 < 12 ? u'A' : u'P';
  TimeText result{};
  formatBounded(result.text, TimeTextCapacity, u"%02u:%02u:%02u %cM", clockHour, minute, second,
                static_cast<int>(letter));
  return result;
}

}  // namespace brantis
