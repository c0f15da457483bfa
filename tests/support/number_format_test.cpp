/*
 * Checks the UTF-16 texts made from byte counts, dates and times. Byte counts run through a table
 * and a helper that hands formatScaledNumber a buffer of full capacity, while a separate test
 * calls the formatter directly with buffers that are too short. Dates and times come back as
 * objects whose text member is compared, also for field values that no calendar or clock has.
 */
#include "support/number_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brantis {
namespace {

constexpr uint64_t Ki = 1024;
constexpr uint64_t Ti = Ki * Ki * Ki * Ki;

// The result is copied into a string before the local buffer goes out of scope, so the rows can
// compare by value.
std::u16string scaled(uint64_t value, uint64_t threshold, int32_t decimals) {
  char16_t buffer[ScaledNumberCapacity];
  return std::u16string(formatScaledNumber(value, buffer, ScaledNumberCapacity, threshold, decimals));
}

struct ScaledCase {
  uint64_t value;
  uint64_t threshold;
  int32_t decimals;
  std::u16string expected;
};

TEST(ScaledNumber, FormatsWithUnitsGroupsAndRounding) {
  // Values at or above the threshold are scaled. 5,000,000,000 / 1024^3 is 4.6566, hence 4.66 with
  // two decimals and 4.657 with three. Trailing zeros are dropped: 1536 gives 1.5KiB, not 1.50KiB.
  // Ki * Ki - 1 is 1023.999 KiB and rounds to 1,024KiB without moving up to MiB, because the unit
  // is not chosen again after rounding.
  const ScaledCase cases[] = {
      // As the settings list shows the image size.
      {0, 1024, 2, u"0"},
      {512, 1024, 2, u"512"},
      {1023, 1024, 2, u"1,023"},
      {1024, 1024, 2, u"1KiB"},
      {1536, 1024, 2, u"1.5KiB"},
      {5'000'000'000, 1024, 2, u"4.66GiB"},
      {Ti, 1024, 2, u"1TiB"},
      {UINT64_MAX, 1024, 2, u"16EiB"},
      {Ki * Ki - 1, 1024, 2, u"1,024KiB"},  // rounding carries into a new digit group
      {3 * Ki * Ki / 2, 1024, 2, u"1.5MiB"},
      {Ti * Ki * 3 / 2, 1024, 2, u"1.5PiB"},
      // A digit of 5 rounds up, also where the binary value is an exact tie.
      {1152, 1024, 2, u"1.13KiB"},
      {1408, 1024, 1, u"1.4KiB"},
      {1044, 1024, 2, u"1.02KiB"},
      // Decimals are clamped to 0..3.
      {1536, 1024, 0, u"2KiB"},
      {1536, 1024, -4, u"2KiB"},
      {5'000'000'000, 1024, 3, u"4.657GiB"},
      {5'000'000'000, 1024, 9, u"4.657GiB"},
      // The threshold decides whether a value is scaled at all.
      {5'000'000'000, Ti, 2, u"5,000,000,000"},
      {999, Ti, 2, u"999"},
      {1000, Ti, 2, u"1,000"},
      {100'000, Ti, 2, u"100,000"},
      {1'000'000, Ti, 2, u"1,000,000"},
      {1000, 0, 2, u"1,000"},  // scaled, but below one KiB: unit 0
      {UINT64_MAX - 1, UINT64_MAX, 2, u"18,446,744,073,709,551,614"},
  };
  for (const ScaledCase& c : cases) {
    EXPECT_EQ(scaled(c.value, c.threshold, c.decimals), c.expected)
        << c.value << " threshold " << c.threshold << " decimals " << c.decimals;
  }
}

TEST(ScaledNumber, SmallBuffersAreCutAndTerminated) {
  char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  // The capacity includes the terminator, so 4 leaves three characters of "5,000,000,000". The
  // mark at index 4 must survive, which shows that writing stops at the capacity.
  formatScaledNumber(5'000'000'000, buffer, 4, Ti, 0);
  EXPECT_EQ(std::u16string(buffer), u"5,0");
  EXPECT_EQ(buffer[4], u'#');
  // Capacity 1 has room for the terminator alone. The mark is then put back, because capacity 0
  // must write nothing at all, not even a terminator.
  formatScaledNumber(1536, buffer, 1, 1024, 2);
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = u'#';
  formatScaledNumber(1536, buffer, 0, 1024, 2);
  EXPECT_EQ(buffer[0], u'#');
}

TEST(DateAndTime, FormatsFieldsWithLeadingZeros) {
  EXPECT_EQ(std::u16string(formatDate(7, 4, 2026).text), u"07/04/2026");
  EXPECT_EQ(std::u16string(formatDate(12, 17, 2026).text), u"12/17/2026");
  EXPECT_EQ(std::u16string(formatDate(1, 1, 999).text), u"01/01/0999");
  // The two-digit and four-digit widths are minimums. Three ten-digit fields and two slashes make
  // 32 characters, which the returned text must hold along with its terminator.
  EXPECT_EQ(std::u16string(formatDate(UINT32_MAX, UINT32_MAX, UINT32_MAX).text),
            u"4294967295/4294967295/4294967295");
}

TEST(DateAndTime, TimeIsOnTheTwelveHourClock) {
  struct Case {
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    std::u16string expected;
  };
  // Hour 0 is 12 AM and hour 12 is 12 PM; from 13 on, 12 is subtracted, so 13 becomes 01. The rows
  // stand on both sides of each change.
  const Case cases[] = {
      {0, 5, 9, u"12:05:09 AM"},  {1, 0, 0, u"01:00:00 AM"},   {11, 5, 11, u"11:05:11 AM"},
      {12, 0, 0, u"12:00:00 PM"}, {13, 30, 0, u"01:30:00 PM"}, {23, 59, 59, u"11:59:59 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(formatTime(c.hour, c.minute, c.second).text), c.expected) << "hour " << c.hour;
  }
  EXPECT_EQ(std::u16string(formatTime(12, UINT32_MAX, UINT32_MAX).text), u"12:4294967295:4294967295 PM");
}

}  // namespace
}  // namespace brantis
