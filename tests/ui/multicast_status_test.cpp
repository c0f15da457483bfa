/*
 * Compares the live progress line and the closing verdict line with exact expected strings.
 * `statusOf` and `verdictOf` format into a buffer of `MulticastStatusCapacity` units and narrow
 * the result, so the tables can hold plain literals. The verdict cases also check the outcome
 * itself, judged from the result and whether the operator asked for a stop.
 */
#include "ui/multicast_status.h"

#include <gtest/gtest.h>

#include <string>

namespace brantis {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// A character outside ASCII becomes '?', so it shows up as a mismatch instead of being cut down to
// some other byte.
std::string narrow(const char16_t* text) {
  std::string result;
  for (; *text != 0; ++text) {
    result.push_back(static_cast<char>(*text < 0x80 ? *text : '?'));
  }
  return result;
}

std::string statusOf(const MulticastFigures& figures) {
  char16_t line[MulticastStatusCapacity];
  formatMulticastStatus(figures, line, MulticastStatusCapacity);
  return narrow(line);
}

std::string verdictOf(const VerdictFigures& figures) {
  char16_t line[MulticastStatusCapacity];
  formatVerdict(figures, line, MulticastStatusCapacity);
  return narrow(line);
}

TEST(MulticastStatus, TheLiveLineGivesProgressRateTimesAndClients) {
  struct Case {
    MulticastFigures figures;
    const char* line;
  };
  // Sizes count in powers of 1024, rates in millions of bytes. In the first case 536,870,912 bytes
  // remain at 110.2 million a second, about 4.9 seconds, shown as 0:05. A rate of 0 drops both the
  // rate and the time left, and a total of 0 must give 0% without a division.
  const Case cases[] = {
      {{512 * MiB, GiB, 110.2e6, 5.4, 2, 3, false},
       "512 MiB of 1 GiB (50%), 110.2 MB/s, 0:05 elapsed, 0:05 left, 2 of 3 clients ready"},
      // No rate yet: no time left.
      {{0, GiB, 0, 0, 1, 1, false}, "0 bytes of 1 GiB (0%), 0:00 elapsed, 1 of 1 client ready"},
      {{GiB / 4, GiB, 0, 3725, 2, 2, true},
       "Paused: 256 MiB of 1 GiB (25%), 1:02:05 elapsed, 2 of 2 clients ready"},
      // Sent past the total (a repair pass) stays at 100 % with nothing left.
      {{GiB + 1, GiB, 50e6, 61, 1, 2, false},
       "1 GiB of 1 GiB (100%), 50.0 MB/s, 1:01 elapsed, 0:00 left, 1 of 2 clients ready"},
      {{500, 1000, 1000, 1, 0, 0, false},
       "500 bytes of 1,000 bytes (50%), 0.0 MB/s, 0:01 elapsed, 0:01 left, 0 of 0 clients ready"},
      {{0, 0, 0, 0, 0, 0, false}, "0 bytes of 0 bytes (0%), 0:00 elapsed, 0 of 0 clients ready"},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(statusOf(entry.figures), entry.line);
  }
}

TEST(MulticastStatus, TheVerdictTellsCompletedStoppedAndFailedApart) {
  struct Case {
    VerdictFigures figures;
    Verdict verdict;
    const char* line;
  };
  // The rate comes from the unrounded time: 1 GiB in 9.7 seconds is 110.7 MB/s, though the time
  // reads 0:10. A requested stop turns only StoppedOrAlone into Stopped; ImageChanged stays a
  // failure even with the request set.
  const Case cases[] = {
      {{Result::Complete, false, GiB, GiB, 2, 9.7},
       Verdict::Completed,
       "Multicast completed: 1 GiB to 2 clients in 0:10 (110.7 MB/s)."},
      // A stop asked for by the operator that came too late does not hide a completion.
      {{Result::Complete, true, GiB, GiB, 1, 10},
       Verdict::Completed,
       "Multicast completed: 1 GiB to 1 client in 0:10 (107.4 MB/s)."},
      {{Result::StoppedOrAlone, true, 512 * MiB, GiB, 2, 5},
       Verdict::Stopped,
       "Multicast stopped by the operator after 512 MiB of 1 GiB (0:05)."},
      {{Result::StoppedOrAlone, false, 512 * MiB, GiB, 2, 5},
       Verdict::Failed,
       "Multicast failed after 512 MiB of 1 GiB (0:05): no client was left to send to (result 1)."},
      {{Result::ImageChanged, true, 3 * MiB, GiB, 2, 1},
       Verdict::Failed,
       "Multicast failed after 3 MiB of 1 GiB (0:01): the image changed while it was sent (result 64)."},
      {{Result::FileUnreadable, false, 0, GiB, 1, 0},
       Verdict::Failed,
       "Multicast failed after 0 bytes of 1 GiB (0:00): a file of the image cannot be opened (result 5)."},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(judgeMulticast(entry.figures.result, entry.figures.stopAsked), entry.verdict);
    EXPECT_EQ(verdictOf(entry.figures), entry.line);
  }
}

}  // namespace
}  // namespace brantis
