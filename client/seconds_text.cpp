#include "client/seconds_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brantis {

namespace {

// Longer than any time of at most a week needs, even with its milliseconds: a bound on the
// text read, so that a page of zeros is refused rather than parsed.
constexpr size_t MaxSecondsLength = 32;

bool isDecimal(const char* text, size_t length) {
  size_t digits = 0;
  size_t points = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

}  // namespace

bool readSeconds(const char* text, uint32_t* milliseconds) {
  if (text == nullptr) {
    return false;
  }
  const size_t length = strnlen(text, MaxSecondsLength + 1);
  if (length > MaxSecondsLength || !isDecimal(text, length)) {
    return false;
  }
  double seconds = 0;
  const std::from_chars_result parsed =
      std::from_chars(text, text + length, seconds, std::chars_format::fixed);
  if (parsed.ec != std::errc() || parsed.ptr != text + length || !(seconds <= MaxOptionSeconds + 1.0)) {
    return false;
  }
  const long rounded = std::lround(seconds * 1000);
  if ((rounded == 0 && seconds > 0) || rounded > static_cast<long>(MaxOptionSeconds) * 1000) {
    return false;
  }
  *milliseconds = static_cast<uint32_t>(rounded);
  return true;
}

SecondsText secondsText(uint32_t milliseconds) {
  SecondsText shown{};
  const uint32_t whole = milliseconds / 1000;
  uint32_t fraction = milliseconds % 1000;
  if (fraction == 0) {
    snprintf(shown.text, sizeof(shown.text), "%u", whole);
    return shown;
  }
  int digits = 3;
  for (; fraction % 10 == 0; fraction /= 10) {
    --digits;
  }
  snprintf(shown.text, sizeof(shown.text), "%u.%0*u", whole, digits, fraction);
  return shown;
}

}  // namespace brantis
