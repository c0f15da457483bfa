// Decimal seconds as the client's options take them: what each text reads as, every text
// refused (a sign, an exponent, a comma, nan, inf, too long), and milliseconds written back
// for messages.
#include "client/seconds_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

constexpr uint32_t Refused = UINT32_MAX;

uint32_t read(const char* text) {
  uint32_t milliseconds = 0;
  return readSeconds(text, &milliseconds) ? milliseconds : Refused;
}

TEST(SecondsText, ReadsDecimalSecondsAndRefusesTheRest) {
  const std::string longDigits(33, '1');
  const std::string zeros = "0." + std::string(30, '0') + "5";
  struct {
    const char* text;
    uint32_t milliseconds;
  } cases[] = {
      {"0.5", 500},
      {"1", 1000},
      {"30", 30000},
      {"2.25", 2250},
      {".5", 500},
      {"5.", 5000},
      {"0", 0},
      {"0.000", 0},
      {"007", 7000},
      {"0.001", 1},
      {"0.0015", 2},  // to the nearest millisecond
      {"604800", 604800000},
      {"604800.0004", 604800000},
      {"604800.001", Refused},  // above a week
      {"604801", Refused},
      {"99999999999999999999", Refused},
      {"0.0004", Refused},  // above 0, yet it would read as 0, "without end"
      {"1e3", Refused},
      {"-1", Refused},
      {"-0", Refused},
      {"+1", Refused},
      {"nan", Refused},
      {"inf", Refused},
      {"infinity", Refused},
      {"1,5", Refused},
      {"", Refused},
      {".", Refused},
      {"1.2.3", Refused},
      {" 1", Refused},
      {"1 ", Refused},
      {"5s", Refused},
      {"0x10", Refused},
      {longDigits.c_str(), Refused},
      {zeros.c_str(), Refused},
      {nullptr, Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(read(c.text), c.milliseconds);
  }
}

TEST(SecondsText, WritesMillisecondsAsDecimalSeconds) {
  struct {
    uint32_t milliseconds;
    const char* text;
  } cases[] = {
      {0, "0"},       {1, "0.001"},  {10, "0.01"},      {500, "0.5"},          {1000, "1"},
      {1250, "1.25"}, {30000, "30"}, {30005, "30.005"}, {604800000, "604800"}, {UINT32_MAX, "4294967.295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_STREQ(secondsText(c.milliseconds).text, c.text);
  }
}

// What is written reads back as the same time.
TEST(SecondsText, WhatIsWrittenReadsBack) {
  for (const uint32_t milliseconds : {0u, 1u, 20u, 999u, 1001u, 45678u, 604800000u}) {
    SCOPED_TRACE(milliseconds);
    EXPECT_EQ(read(secondsText(milliseconds).text), milliseconds);
  }
}

}  // namespace
}  // namespace brantis
