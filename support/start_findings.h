// The findings of the start-up checks: each a severity, a sentence for the operator and the
// fix in words. The server's checks and the receiver's collect them in one list, which the
// front-ends print, log or show.
#pragma once

#include <cstdint>

namespace brantis {

// Blocking: a session would not work, so it is not started. Warning: it works, less well than
// it could. Ok: the check passed; its sentence says what was found.
enum class FindingSeverity : uint8_t { Ok, Warning, Blocking };

// Room for a sentence around a file name of a few thousand characters, and for a fix.
constexpr uint32_t FindingTextCapacity = 4352;
constexpr uint32_t FindingFixCapacity = 512;

struct Finding {
  FindingSeverity severity;
  char16_t text[FindingTextCapacity];
  char16_t fix[FindingFixCapacity];  // empty when the sentence says it all
};

class FindingList {
 public:
  static constexpr uint32_t Capacity = 24;

  // Adds a finding with its sentence (a formatBounded format) and the fix (null or empty for
  // none). A list that is full keeps its last place for a blocking finding, so that a refusal
  // is never lost; anything else beyond it is dropped.
  void note(FindingSeverity severity, const char16_t* fix, const char16_t* format, ...);

  uint32_t count() const { return count_; }
  const Finding& operator[](uint32_t index) const { return items_[index]; }
  uint32_t countOf(FindingSeverity severity) const;

 private:
  Finding items_[Capacity];
  uint32_t count_ = 0;
};

// The finding as one line for the operator: the sentence, then " Fix: " and the fix if any.
void renderFinding(const Finding& finding, char16_t* into, uint32_t capacity);

}  // namespace brantis
