/*
 * Rations password checks with a credit that grows with time, and keeps attempts that may not be
 * checked yet in a fixed array. admit spends credit at once or stores the attempt; release later
 * hands out one stored attempt per call, and giveBack returns the credit of a check that should
 * not count. heldCount_ has to match the used places in held_, since release, holds and wakeInMs
 * rely on it. Beside this, a window of counters opens with the first event and is closed by
 * takeReport.
 */
#include "server/guess_budget.h"

#include <cstring>

#include "platform/clock.h"

namespace brantis {

namespace {

constexpr uint64_t TicksPerMs = CounterFrequency / 1000;
constexpr uint64_t HoldLimitTicks = uint64_t{HoldLimitMs} * TicksPerMs;
constexpr uint64_t WindowTicks = uint64_t{GuessWindowSeconds} * CounterFrequency;
// The credit counts in ticks times checks a second: one check costs CounterFrequency of it.
constexpr uint64_t CheckCost = CounterFrequency;
// With a burst of 10 and 100 checks a second, one check's worth of credit comes back every 10 ms
// and an empty credit is full after 100 ms.
constexpr uint64_t FullCredit = uint64_t{CheckBurst} * CheckCost;

void countUp(uint32_t& counter) {
  if (counter != UINT32_MAX) {
    ++counter;
  }
}

}  // namespace

void GuessBudget::refill(uint64_t now) {
  if (!started_) {
    started_ = true;
    credit_ = FullCredit;
  } else if (now > refilledAt_) {
    // A long quiet time fills the credit at most; the cut keeps the product small.
    const uint64_t elapsed = now - refilledAt_ < FullCredit ? now - refilledAt_ : FullCredit;
    credit_ += elapsed * CheckedGuessesPerSecond;
    credit_ = credit_ < FullCredit ? credit_ : FullCredit;
  }
  refilledAt_ = now;
}

bool GuessBudget::takeCheck(uint64_t now) {
  refill(now);
  if (credit_ < CheckCost) {
    // A shortage alone makes takeReport return true for this window, however few addresses were
    // involved.
    windowShort_ = true;
    return false;
  }
  credit_ -= CheckCost;
  countUp(window_.checked);
  return true;
}

void GuessBudget::openWindow(uint64_t now) {
  if (windowStart_ == 0) {
    windowStart_ = now;
  }
}

// Returns null when no place is used. A complete tie is skipped, because better is false for it
// and would pass for worse when the worst is wanted; the earlier place in the array is kept.
HeldAttempt* GuessBudget::bestHeld(bool worst) {
  HeldAttempt* chosen = nullptr;
  for (HeldAttempt& attempt : held_) {
    if (!attempt.used) {
      continue;
    }
    if (chosen == nullptr) {
      chosen = &attempt;
      continue;
    }
    // The best: the lowest standing, the longest held. The worst: the highest, the newest.
    const bool better = attempt.standing < chosen->standing ||
                        (attempt.standing == chosen->standing && attempt.heldAt < chosen->heldAt);
    const bool same = attempt.standing == chosen->standing && attempt.heldAt == chosen->heldAt;
    if (!same && better != worst) {
      chosen = &attempt;
    }
  }
  return chosen;
}

Admission GuessBudget::admit(Standing standing, uint64_t clientId, const uint8_t* message, uint64_t now,
                             HeldAttempt* displaced) {
  openWindow(now);
  displaced->used = false;
  bool queuedAhead = false;
  for (const HeldAttempt& attempt : held_) {
    // An equal standing counts as ahead, so a newcomer cannot overtake held attempts of its own
    // rank. Only one strictly better than all of them may try for credit at once.
    queuedAhead = queuedAhead || (attempt.used && attempt.standing <= standing);
  }
  if (!queuedAhead && takeCheck(now)) {
    return Admission::CheckNow;
  }
  windowShort_ = true;
  HeldAttempt* place = nullptr;
  for (HeldAttempt& attempt : held_) {
    if (!attempt.used) {
      place = &attempt;
      break;
    }
  }
  if (place == nullptr) {
    HeldAttempt* worst = bestHeld(true);
    // Only a strictly worse attempt gives way: if the worst held is Failed, a Clean newcomer
    // replaces the newest Failed one, but another Failed newcomer is refused.
    if (worst == nullptr || worst->standing <= standing) {
      countUp(window_.unchecked);
      return Admission::Refused;
    }
    *displaced = *worst;
    countUp(window_.unchecked);
    place = worst;
    --heldCount_;
  }
  place->used = true;
  place->standing = standing;
  place->clientId = clientId;
  place->heldAt = now;
  std::memcpy(place->message, message, message[0] < MaxClientMessage ? message[0] : MaxClientMessage);
  ++heldCount_;
  return Admission::Held;
}

Release GuessBudget::release(uint64_t now, HeldAttempt* out) {
  if (heldCount_ == 0) {
    return Release::None;
  }
  for (HeldAttempt& attempt : held_) {
    // Expired attempts leave in array order, not by age, and cost no credit.
    if (attempt.used && now - attempt.heldAt >= HoldLimitTicks) {
      *out = attempt;
      attempt.used = false;
      --heldCount_;
      countUp(window_.unchecked);
      return Release::Expired;
    }
  }
  HeldAttempt* best = bestHeld(false);
  if (!takeCheck(now)) {
    return Release::None;
  }
  *out = *best;
  best->used = false;
  --heldCount_;
  return Release::Check;
}

void GuessBudget::giveBack() {
  credit_ = credit_ + CheckCost < FullCredit ? credit_ + CheckCost : FullCredit;
  // The window may have been reported and cleared since the check was taken, so the count can
  // already be 0 and must not wrap.
  if (window_.checked != 0) {
    --window_.checked;
  }
}

bool GuessBudget::holds(uint64_t clientId) const {
  if (heldCount_ == 0) {
    return false;
  }
  for (const HeldAttempt& attempt : held_) {
    if (attempt.used && attempt.clientId == clientId) {
      return true;
    }
  }
  return false;
}

uint32_t GuessBudget::wakeInMs(uint64_t now) const {
  if (heldCount_ != 0) {
    return HeldLookMs;
  }
  if (windowStart_ == 0) {
    return UINT32_MAX;
  }
  const uint64_t end = windowStart_ + WindowTicks;
  // Rounded up, so that a sleeper does not wake just before the window ends: one tick left gives 1
  // ms, not 0.
  return now >= end ? 0 : static_cast<uint32_t>((end - now + TicksPerMs - 1) / TicksPerMs);
}

void GuessBudget::noteWrong(uint64_t previousFailure, uint64_t now) {
  openWindow(now);
  // Counts an address once per window: with a start at 1000, a previous failure at 900 counts, one
  // at 1100 does not.
  if (previousFailure < windowStart_) {
    countUp(window_.addresses);
  }
}

void GuessBudget::noteUnchecked(uint64_t now) {
  openWindow(now);
  countUp(window_.unchecked);
}

bool GuessBudget::takeReport(uint64_t now, GuessReport* report) {
  if (windowStart_ == 0 || now - windowStart_ < WindowTicks) {
    return false;
  }
  // The figures are copied and the window closed even when this is false; the next event opens a
  // new one.
  const bool spread = windowShort_ || window_.addresses >= SpreadAddresses;
  *report = window_;
  const uint64_t seconds = (now - windowStart_) / CounterFrequency;
  report->seconds = seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
  window_ = GuessReport{};
  windowStart_ = 0;
  windowShort_ = false;
  return spread;
}

}  // namespace brantis
