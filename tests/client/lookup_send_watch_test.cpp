// Which failed look-up sends are told: the first failure, each change of error, and the sends
// going out again; a repeated error is told once however long it lasts.
#include "client/lookup_send_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace brantis {
namespace {

// Feeds a LookupSendWatch the outcome of one send after another, an errno value or 0, and compares
// the news returned for each. The order matters, as an answer depends on the outcome before it: a
// repeated error gives None, a different one Failing, and a 0 after an error GoingOut.
TEST(LookupSendWatch, TellsTheFirstFailureEachChangeAndTheRecovery) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // the sends' outcomes, 0: sent
    std::vector<SendNews> told;
    bool noneSent;
    int lastError;
  } cases[] = {
      {"every send goes out", {0, 0, 0}, {SendNews::None, SendNews::None, SendNews::None}, false, 0},
      {"one missing route for the whole look-up",
       {ENETUNREACH, ENETUNREACH, ENETUNREACH, ENETUNREACH},
       {SendNews::Failing, SendNews::None, SendNews::None, SendNews::None},
       true,
       ENETUNREACH},
      {"the error changes",
       {ENETUNREACH, ENETUNREACH, EPERM, EPERM, ENETUNREACH},
       {SendNews::Failing, SendNews::None, SendNews::Failing, SendNews::None, SendNews::Failing},
       true,
       ENETUNREACH},
      {"the route appears",
       {ENETUNREACH, ENETUNREACH, 0, 0},
       {SendNews::Failing, SendNews::None, SendNews::GoingOut, SendNews::None},
       false,
       0},
      {"the route goes after sends went out",
       {0, 0, ENETUNREACH, ENETUNREACH, 0},
       {SendNews::None, SendNews::None, SendNews::Failing, SendNews::None, SendNews::GoingOut},
       false,
       0},
      {"the route goes again after it came back",
       {ENETUNREACH, 0, ENETUNREACH},
       {SendNews::Failing, SendNews::GoingOut, SendNews::Failing},
       false,
       ENETUNREACH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupSendWatch watch;
    // Before any outcome is noted the answer is false, so having sent nothing yet does not count
    // as failure.
    EXPECT_FALSE(watch.noneSent());
    std::vector<SendNews> told;
    for (int error : c.errors) {
      told.push_back(watch.note(error));
    }
    EXPECT_EQ(told, c.told);
    // One send that went out settles this for the whole look-up: ENETUNREACH, 0, ENETUNREACH ends
    // with false, although lastError is ENETUNREACH again. A success sets lastError back to 0.
    EXPECT_EQ(watch.noneSent(), c.noneSent);
    EXPECT_EQ(watch.lastError(), c.lastError);
  }
}

}  // namespace
}  // namespace brantis
