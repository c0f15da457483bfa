/*
 * Turns each send's result into news by comparing it with the last: errors 101, 101, 0, 0 give
 * Failing, None, GoingOut, None.
 */
#include "client/lookup_send_watch.h"

namespace brantis {

SendNews LookupSendWatch::note(int error) {
  const bool first = !tried_;
  const int before = lastError_;
  tried_ = true;
  lastError_ = error;
  if (error == 0) {
    anySent_ = true;
    return before != 0 ? SendNews::GoingOut : SendNews::None;
  }
  return first || error != before ? SendNews::Failing : SendNews::None;
}

}  // namespace brantis
