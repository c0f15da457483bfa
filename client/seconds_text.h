// Times as the client's user writes them: decimal seconds ("0.5", "30", "2.25") read from the
// command line into whole milliseconds, and milliseconds written back in the same form for
// messages, so that "-t 0.5" is told as "0.5 s" and not as "0 s".
#pragma once

#include <cstdint>

namespace brantis {

// The longest time any option takes: a week.
constexpr uint32_t MaxOptionSeconds = 7 * 24 * 3600;

// Digits with at most one decimal point and at least one digit ("5", "0.5", ".5", "5."),
// rounded to the nearest millisecond and at most MaxOptionSeconds. Anything else is refused:
// a sign, an exponent, a comma, "nan", "inf", spaces, a unit, an empty text, and a time above
// 0 that is shorter than half a millisecond (it would read as 0, which several options take
// as "without end"). The reading does not depend on the locale.
bool readSeconds(const char* text, uint32_t* milliseconds);

// Milliseconds as decimal seconds without trailing zeros: 30000 "30", 500 "0.5", 1250 "1.25".
struct SecondsText {
  char text[16];
};
SecondsText secondsText(uint32_t milliseconds);

}  // namespace brantis
