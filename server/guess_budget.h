// The budget of password checks shared by every address: at most CheckedGuessesPerSecond
// wrong digests are checked, however many addresses the attempts come from (a check that lets
// a client in is given back, so a room of clients starting at once never waits for it). An
// attempt beyond the budget is held (its reply waits) in a small queue and checked when its
// turn comes, the best standing first: an address with no failure on record before one whose
// network has failed, before one that has failed itself or been turned away, so a stranger with
// many addresses cannot keep a client out. A held attempt that waits past HoldLimitMs, or finds
// no room, is refused unchecked. It also counts what it saw over a window, for the warning
// about guesses from many addresses.
//
// Used by the session thread only (authentication runs there), so it takes no lock.
#pragma once

#include <cstdint>

#include "protocol/control_messages.h"

namespace brantis {

constexpr uint32_t CheckedGuessesPerSecond = 100;
// Checks that may go at once after a quiet time.
constexpr uint32_t CheckBurst = 10;
constexpr uint32_t HeldAttempts = 64;
// Well inside the transport's 10 s bound on authenticating and the receiver's 30 s reply limit.
constexpr uint32_t HoldLimitMs = 3000;
// How often the session thread looks at held attempts while there are some.
constexpr uint32_t HeldLookMs = 10;
constexpr uint32_t GuessWindowSeconds = 5;
// Wrong passwords from this many addresses in one window make a warning (so does a budget
// that ran short).
constexpr uint32_t SpreadAddresses = 16;

// Ordered: a lower standing is served first.
enum class Standing : uint8_t { Clean, NetworkFailed, Failed };

enum class Admission { CheckNow, Held, Refused };
enum class Release { None, Check, Expired };

struct HeldAttempt {
  bool used;
  Standing standing;
  uint64_t clientId;
  uint64_t heldAt;
  uint8_t message[MaxClientMessage];
};

// What a window saw, for its warning line.
struct GuessReport {
  uint32_t addresses;  // addresses with a wrong password checked in the window
  uint32_t seconds;
  uint32_t checked;    // wrong passwords checked
  uint32_t unchecked;  // refused without a check: locked addresses, no turn, no room
};

class GuessBudget {
 public:
  // An attempt whose address is not locked: checked now (taking a check from the budget), held
  // (the message is kept; a worse attempt it displaced from a full queue is in *displaced,
  // whose used is false when there was none), or refused unchecked.
  Admission admit(Standing standing, uint64_t clientId, const uint8_t* message, uint64_t now,
                  HeldAttempt* displaced);
  // The next held attempt that has waited too long (Expired), else the best one whose turn has
  // come (Check, taking a check from the budget), else None.
  Release release(uint64_t now, HeldAttempt* out);
  bool holds(uint64_t clientId) const;
  bool holdsAny() const { return heldCount_ != 0; }
  // How long the session thread may sleep before the budget needs a look: HeldLookMs while
  // attempts are held, the rest of an open window, or UINT32_MAX for no limit.
  uint32_t wakeInMs(uint64_t now) const;

  // A check taken that was not spent on a wrong password: the client got in, or a held
  // attempt was answered without a look at its digest.
  void giveBack();
  // A wrong password from an address whose previous one was at previousFailure (0: none).
  void noteWrong(uint64_t previousFailure, uint64_t now);
  void noteUnchecked(uint64_t now);
  // True once a window has ended in which guesses were spread over many addresses or the
  // budget ran short; the window's figures are in *report. A window ends by the clock.
  bool takeReport(uint64_t now, GuessReport* report);

 private:
  void refill(uint64_t now);
  bool takeCheck(uint64_t now);
  void openWindow(uint64_t now);
  HeldAttempt* bestHeld(bool worst);

  uint64_t credit_ = 0;
  uint64_t refilledAt_ = 0;
  bool started_ = false;
  HeldAttempt held_[HeldAttempts] = {};
  uint32_t heldCount_ = 0;

  uint64_t windowStart_ = 0;  // 0: no window open
  bool windowShort_ = false;
  GuessReport window_ = {};
};

}  // namespace brantis
