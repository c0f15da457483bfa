// What became of the look-up's sends, and which of them are worth telling: a look-up repeated
// for half a minute against a missing route says so once, not sixty times, and says it again
// only when something changes (another error, or the sends going out again).
#pragma once

#include <cstdint>

namespace brantis {

enum class SendNews : uint8_t {
  None,      // as before: nothing new to tell
  Failing,   // this send failed, the first to fail or with another error than the one before
  GoingOut,  // this send went out after failed ones
};

class LookupSendWatch {
 public:
  // One send's outcome: 0 when it went out, else its error number.
  SendNews note(int error);

  // No send has gone out yet (and at least one was tried).
  bool noneSent() const { return tried_ && !anySent_; }
  // The error of the last send, 0 when it went out.
  int lastError() const { return lastError_; }

 private:
  bool tried_ = false;
  bool anySent_ = false;
  int lastError_ = 0;
};

}  // namespace brantis
