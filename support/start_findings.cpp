/*
 * Collects formatted findings in a fixed array, in the order noted, and renders one as a single
 * line. An empty fix text is the mark for "no fix" that note stores and renderFinding tests.
 */
#include "support/start_findings.h"

#include <cstdarg>

#include "support/format_bounded.h"

namespace brantis {

void FindingList::note(FindingSeverity severity, const char16_t* fix, const char16_t* format, ...) {
  // With 23 of 24 places used, only a blocking finding gets in; once full, further blocking ones
  // are dropped too.
  const bool lastPlace = count_ == Capacity - 1;
  if (count_ == Capacity || (lastPlace && severity != FindingSeverity::Blocking)) {
    return;
  }
  Finding& finding = items_[count_++];
  finding.severity = severity;
  va_list arguments;
  va_start(arguments, format);
  formatBoundedV(finding.text, FindingTextCapacity, format, arguments);
  va_end(arguments);
  // Passed as an argument, so a percent sign in the fix stays literal.
  formatBounded(finding.fix, FindingFixCapacity, u"%s", fix != nullptr ? fix : u"");
}

uint32_t FindingList::countOf(FindingSeverity severity) const {
  uint32_t found = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    found += items_[i].severity == severity ? 1 : 0;
  }
  return found;
}

void renderFinding(const Finding& finding, char16_t* into, uint32_t capacity) {
  if (finding.fix[0] == 0) {
    formatBounded(into, capacity, u"%s", finding.text);
  } else {
    formatBounded(into, capacity, u"%s Fix: %s", finding.text, finding.fix);
  }
}

}  // namespace brantis
