// The one table of how a multicast ended: every result the core can end a multicast with has
// words of its own, a stop asked for tells result 1's two meanings apart, and a code the table
// does not know still gets words.
#include "session/result_reasons.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brantis {
namespace {

// Every value of Result, each number once (Success and RequestNotQueued share theirs).
constexpr Result EveryResult[] = {
    Result::Complete,    Result::StoppedOrAlone, Result::OutOfMemory,  Result::ReadFailed,
    Result::SendFailed,  Result::FileUnreadable, Result::FileMissing,  Result::CloseFailed,
    Result::NoName,      Result::OutsideRange,   Result::ImageChanged, Result::NoFileOpen,
    Result::NothingRead,
};

constexpr char Fallback[] = "the multicast ended with an error";

TEST(ResultReasons, EveryResultHasWordsOfItsOwn) {
  std::map<std::string, uint32_t> seen;
  for (const Result result : EveryResult) {
    SCOPED_TRACE(codeOf(result));
    const std::string reason = resultReason(result, false);
    EXPECT_FALSE(reason.empty());
    // NothingRead ends a pass, never a multicast: it alone has the words of an unknown code.
    if (result != Result::NothingRead) {
      EXPECT_NE(reason, Fallback);
      const auto [entry, added] = seen.emplace(reason, codeOf(result));
      EXPECT_TRUE(added) << "result " << entry->second << " has the same words";
    }
    if (result != Result::StoppedOrAlone) {
      EXPECT_EQ(resultReason(result, true), reason) << "a stop asked for changes only result 1's words";
    }
  }
  EXPECT_STREQ(resultReason(Result::StoppedOrAlone, true), "stopped by the operator");
  EXPECT_STREQ(resultReason(static_cast<Result>(200), false), Fallback);
}

TEST(ResultReasons, TheVerdictTellsCompletedFromStoppedFromFailed) {
  struct Case {
    Result result;
    bool stopAsked;
    Verdict verdict;
    const char* word;
  };
  const Case cases[] = {
      {Result::Complete, false, Verdict::Completed, "completed"},
      // A stop asked for that came too late does not hide a completion.
      {Result::Complete, true, Verdict::Completed, "completed"},
      {Result::StoppedOrAlone, true, Verdict::Stopped, "stopped"},
      {Result::StoppedOrAlone, false, Verdict::Failed, "failed"},
      {Result::ImageChanged, true, Verdict::Failed, "failed"},
      {Result::SendFailed, false, Verdict::Failed, "failed"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(codeOf(entry.result));
    EXPECT_EQ(judgeMulticast(entry.result, entry.stopAsked), entry.verdict);
    EXPECT_STREQ(verdictWord(judgeMulticast(entry.result, entry.stopAsked)), entry.word);
  }
}

}  // namespace
}  // namespace brantis
