#include "server/guess_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/clock.h"

namespace brantis {
namespace {

constexpr uint64_t Second = CounterFrequency;
constexpr uint64_t Ms = CounterFrequency / 1000;
// Far from zero, as the counter is on a running machine.
constexpr uint64_t Start = 1000 * Second;

const uint8_t Attempt[] = {20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};

class GuessBudgetTest : public ::testing::Test {
 protected:
  std::unique_ptr<GuessBudget> budget = std::make_unique<GuessBudget>();
  HeldAttempt displaced{};

  Admission admit(Standing standing, uint64_t clientId, uint64_t at) {
    return budget->admit(standing, clientId, Attempt, at, &displaced);
  }

  // Releases everything whose turn has come at `at`; the ids checked, in order.
  std::vector<uint64_t> checkedAt(uint64_t at) {
    std::vector<uint64_t> checked;
    HeldAttempt out{};
    for (uint32_t turn = 0; turn < HeldAttempts; ++turn) {
      const Release release = budget->release(at, &out);
      if (release == Release::None) {
        break;
      }
      if (release == Release::Check) {
        checked.push_back(out.clientId);
      }
    }
    return checked;
  }
};

// However many attempts come, and from however many addresses, the checks over a time stay
// within the rate and the burst; the rest are held or refused, never checked.
TEST_F(GuessBudgetTest, ChecksStayWithinTheRateWhateverComes) {
  struct Load {
    const char* name;
    uint32_t attemptsPerMs;
    uint32_t seconds;
  };
  const Load loads[] = {{"one a millisecond", 1, 3}, {"eight a millisecond", 8, 3}, {"one every 5 ms", 0, 4}};
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    budget = std::make_unique<GuessBudget>();
    uint64_t checks = 0;
    uint64_t clientId = 1;
    const uint64_t end = Start + load.seconds * Second;
    for (uint64_t at = Start; at < end; at += Ms) {
      const uint32_t attempts =
          load.attemptsPerMs != 0 ? load.attemptsPerMs : ((at - Start) / Ms % 5 == 0 ? 1 : 0);
      for (uint32_t i = 0; i < attempts; ++i) {
        checks += admit(Standing::Failed, clientId++, at) == Admission::CheckNow ? 1 : 0;
      }
      checks += checkedAt(at).size();
    }
    EXPECT_LE(checks, uint64_t{CheckedGuessesPerSecond} * load.seconds + CheckBurst);
    if (load.attemptsPerMs == 0) {
      // 200 a second at most come; the budget lets 100 through at once and holds the others.
      EXPECT_GE(checks, uint64_t{CheckedGuessesPerSecond} * load.seconds - CheckBurst);
    }
  }
}

// A check given back (it let a client in) is not counted and leaves the credit as it was.
TEST_F(GuessBudgetTest, ACheckGivenBackCostsNothing) {
  for (uint64_t clientId = 1; clientId <= 3 * CheckBurst; ++clientId) {
    ASSERT_EQ(admit(Standing::Clean, clientId, Start), Admission::CheckNow) << clientId;
    budget->giveBack();
  }
  for (uint64_t clientId = 100; clientId < 100 + CheckBurst; ++clientId) {
    EXPECT_EQ(admit(Standing::Failed, clientId, Start), Admission::CheckNow);
  }
  EXPECT_EQ(admit(Standing::Failed, 200, Start), Admission::Held);
  GuessReport report{};
  EXPECT_TRUE(budget->takeReport(Start + GuessWindowSeconds * Second, &report));
  EXPECT_EQ(report.checked, CheckBurst);
}

// A client whose address has no failure goes before every held guess, and one whose network
// has failed before those whose address has; within a standing, the longest held goes first.
TEST_F(GuessBudgetTest, HeldAttemptsGoByStandingThenByAge) {
  uint64_t at = Start;
  for (uint64_t clientId = 100; admit(Standing::Failed, clientId, at) == Admission::CheckNow; ++clientId) {
  }
  // Client 100 + CheckBurst was held when the burst ran out.
  EXPECT_EQ(admit(Standing::Failed, 200, at), Admission::Held);
  EXPECT_EQ(admit(Standing::NetworkFailed, 300, at), Admission::Held);
  EXPECT_EQ(admit(Standing::Clean, 400, at + 1), Admission::Held);
  EXPECT_TRUE(budget->holds(400));
  EXPECT_FALSE(budget->holds(401));
  std::vector<uint64_t> order;
  for (at += 10 * Ms; order.size() < 4 && at < Start + Second; at += 10 * Ms) {
    for (uint64_t clientId : checkedAt(at)) {
      order.push_back(clientId);
    }
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{400, 300, 100 + CheckBurst, 200}));
  EXPECT_FALSE(budget->holdsAny());
}

// A full queue makes room for a better attempt by refusing the newest of the worst held; an
// attempt no better than any held is refused itself.
TEST_F(GuessBudgetTest, AFullQueueGivesUpItsWorstForABetterAttempt) {
  uint64_t clientId = 1;
  while (admit(Standing::Failed, clientId, Start) == Admission::CheckNow) {
    ++clientId;
  }
  for (uint32_t held = 1; held < HeldAttempts; ++held) {
    ASSERT_EQ(admit(held % 2 == 0 ? Standing::Failed : Standing::NetworkFailed, ++clientId, Start + held),
              Admission::Held);
  }
  const uint64_t newestFailed = clientId - (HeldAttempts % 2 == 0 ? 1 : 0);
  EXPECT_EQ(admit(Standing::Failed, 9000, Start + HeldAttempts), Admission::Refused);
  EXPECT_EQ(admit(Standing::Clean, 9001, Start + HeldAttempts), Admission::Held);
  ASSERT_TRUE(displaced.used);
  EXPECT_EQ(displaced.clientId, newestFailed);
  EXPECT_EQ(displaced.standing, Standing::Failed);
  EXPECT_FALSE(budget->holds(newestFailed));
  EXPECT_TRUE(budget->holds(9001));
}

// A held attempt is given up unchecked once it has waited its limit; until then the session
// thread is asked to look often, and after the last one only at the window's end.
TEST_F(GuessBudgetTest, AHeldAttemptExpiresUncheckedAfterItsLimit) {
  uint64_t clientId = 1;
  while (admit(Standing::Failed, clientId, Start) == Admission::CheckNow) {
    ++clientId;
  }
  EXPECT_EQ(budget->wakeInMs(Start), HeldLookMs);
  HeldAttempt out{};
  // No credit comes back at the same moment.
  EXPECT_EQ(budget->release(Start, &out), Release::None);
  EXPECT_EQ(budget->release(Start + HoldLimitMs * Ms, &out), Release::Expired);
  EXPECT_EQ(out.clientId, clientId);
  EXPECT_FALSE(budget->holdsAny());
  EXPECT_EQ(budget->wakeInMs(Start + HoldLimitMs * Ms), GuessWindowSeconds * 1000 - HoldLimitMs);
}

struct WindowCase {
  const char* name;
  uint32_t addresses;  // each with one wrong password
  uint32_t attempts;   // admitted at the window's start
  bool reported;
};

void PrintTo(const WindowCase& value, std::ostream* out) { *out << value.name; }

class GuessWindowTest : public GuessBudgetTest, public ::testing::WithParamInterface<WindowCase> {};

// A window is reported when its wrong passwords came from many addresses or the budget ran
// short; a few guesses from a few addresses are not worth a warning.
TEST_P(GuessWindowTest, ReportsGuessesSpreadOverManyAddressesOrMoreThanTheBudget) {
  for (uint32_t attempt = 0; attempt < GetParam().attempts; ++attempt) {
    admit(Standing::Failed, attempt + 1, Start);
  }
  for (uint32_t address = 0; address < GetParam().addresses; ++address) {
    budget->noteWrong(0, Start);
  }
  budget->noteWrong(Start, Start);
  budget->noteUnchecked(Start);
  GuessReport report{};
  EXPECT_FALSE(budget->takeReport(Start + GuessWindowSeconds * Second - 1, &report));
  EXPECT_EQ(budget->takeReport(Start + GuessWindowSeconds * Second, &report), GetParam().reported);
  EXPECT_EQ(report.addresses, GetParam().addresses);
  EXPECT_EQ(report.seconds, GuessWindowSeconds);
  const uint32_t checked = GetParam().attempts < CheckBurst ? GetParam().attempts : CheckBurst;
  EXPECT_EQ(report.checked, checked);
  EXPECT_EQ(report.unchecked, 1u);
  // The next window starts afresh.
  EXPECT_FALSE(budget->takeReport(Start + 2 * GuessWindowSeconds * Second, &report));
}

INSTANTIATE_TEST_SUITE_P(Windows, GuessWindowTest,
                         ::testing::Values(WindowCase{"fewAddresses", SpreadAddresses - 1, 1, false},
                                           WindowCase{"manyAddresses", SpreadAddresses, 1, true},
                                           WindowCase{"budgetShort", 1, CheckBurst + 1, true}),
                         [](const ::testing::TestParamInfo<WindowCase>& param) { return param.param.name; });

}  // namespace
}  // namespace brantis
