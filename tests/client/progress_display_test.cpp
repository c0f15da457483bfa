// The receiver's summary as a JSON object (--json): each way a run ends gives its outcome,
// its exit status by number and name, and the figures of the summary line.
#include "client/progress_display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "platform/memory.h"

namespace brantis {
namespace {

// Builds session reports and progress snapshots by hand, passes them to the JSON, summary-line and
// progress-line formatters, and compares the text that comes back; no session or socket is
// involved. Most summary tests start from finished(), change the fields their case is about, and
// read the JSON back through summaryOf. That helper copies the returned text by its length and
// releases it before parsing. The parse does not throw: bad text gives a discarded value, which
// fails a caller's is_object() check.
nlohmann::json summaryOf(const SessionReport& report, TargetMode mode) {
  size_t length = 0;
  char* text = newSummaryJson(report, mode, &length);
  EXPECT_NE(text, nullptr);
  if (text == nullptr) {
    return nullptr;
  }
  const std::string line(text, length);
  release(text);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ending in its line end";
  return nlohmann::json::parse(line, nullptr, false);
}

// A complete run whose figures divide evenly: 3000000 bytes in 1.5 s give the 2000000 bytes per
// second expected below. Tests overwrite single fields afterwards, so a changed figure here also
// changes the rates and line ends they expect.
SessionReport finished(ExitStatus status, uint32_t result) {
  SessionReport report;
  report.status = status;
  report.transferStarted = true;
  report.multicastFinished = true;
  report.multicastResult = result;
  report.imageSize = 3000000;
  report.heldBytes = 3000000;
  report.seconds = 1.5;
  report.lost = 12;
  report.recast = 10;
  report.tcpBytes = 2928;
  return report;
}

TEST(SummaryJson, EachEndHasItsOutcomeAndStatus) {
  // Keeps the defaults of a report whose transfer never started: zero seconds must give a rate of
  // 0, and the multicast result must be null, since 0 would read as a success.
  SessionReport refused;
  refused.status = ExitRefused;
  SessionReport stopped = finished(ExitMulticastFailed, 1);
  stopped.heldBytes = 1000000;
  struct Case {
    const char* what;
    SessionReport report;
    TargetMode mode;
    // Only the keys that matter to the case; the other keys are covered by the count of 16 alone.
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"a restored image",
       finished(ExitSuccess, 0),
       TargetMode::Restore,
       {{"outcome", "restored"},
        {"exit_status", 0},
        {"exit_name", "success"},
        {"bytes_received", 3000000},
        {"image_bytes", 3000000},
        {"seconds", 1.5},
        {"rate_bytes_per_second", 2000000},
        {"datagrams_lost", 12},
        {"datagrams_recast", 10},
        {"bytes_fetched_over_tcp", 2928},
        {"multicast_result", 0}}},
      {"a validated copy",
       finished(ExitSuccess, 0),
       TargetMode::Validate,
       {{"outcome", "validated"}, {"exit_status", 0}, {"exit_name", "success"}}},
      {"a stopped multicast",
       stopped,
       TargetMode::Restore,
       {{"outcome", "failed"},
        {"exit_status", 9},
        {"exit_name", "multicast_failed"},
        {"bytes_received", 1000000},
        {"multicast_result", 1}}},
      {"a wrong password, nothing received",
       refused,
       TargetMode::Restore,
       {{"outcome", "failed"},
        {"exit_status", 4},
        {"exit_name", "refused"},
        {"bytes_received", 0},
        {"seconds", 0},
        {"rate_bytes_per_second", 0},
        {"multicast_result", nullptr}}},
  };
  for (const Case& entry : cases) {
    const nlohmann::json summary = summaryOf(entry.report, entry.mode);
    ASSERT_TRUE(summary.is_object()) << entry.what;
    // The same 16 keys must be there however the run ended. A key added to or removed from the
    // summary has to change this number.
    EXPECT_EQ(summary.size(), 16u) << entry.what << ": " << summary.dump();
    for (const auto& [key, value] : entry.expected.items()) {
      // A missing key reads as null here, which equals the null expected for multicast_result; the
      // key count above is what notices that the key is gone.
      EXPECT_EQ(summary.value(key, nlohmann::json()), value) << entry.what << ": " << key;
    }
  }
}

TEST(Summary, SaysWhatWasNotAskedForOnlyWhenSomethingWasNot) {
  for (const uint64_t known : {uint64_t{0}, uint64_t{2000000}}) {
    SCOPED_TRACE(known);
    SessionReport report = finished(ExitSuccess, 0);
    report.knownBytes = known;
    // Keeps the report consistent: known and new bytes add up to the image, so 2000000 known
    // leaves 1000000 from multicast.
    report.counts.newBytes = 3000000 - known;
    char line[512];
    formatSummary(line, sizeof(line), report, TargetMode::Restore);
    const std::string text(line);
    // Both sides are booleans: the phrase must be there with 2000000 known bytes and absent with
    // 0.
    EXPECT_EQ(text.find("2000000 bytes not asked for (zeros, or already in TARGET)") != std::string::npos,
              known != 0)
        << text;
    const nlohmann::json summary = summaryOf(report, TargetMode::Restore);
    // The fallback of 1 equals no expected figure (0 or 2000000 here, 3000000 or 1000000 below),
    // so a missing key fails instead of passing as a zero.
    EXPECT_EQ(summary.value("bytes_not_asked_for", uint64_t{1}), known);
    EXPECT_EQ(summary.value("bytes_from_multicast", uint64_t{1}), 3000000 - known);
  }
}

TEST(Summary, TheLongestLineKeepsItsDigest) {
  SessionReport report = finished(ExitSuccess, 0);
  // The largest 64-bit value prints as 20 digits, the widest a counter can get. The digest ends
  // the line, so a SummaryCapacity too small for these figures would cut it first.
  report.heldBytes = report.imageSize = report.knownBytes = report.tcpBytes = ~uint64_t{0};
  report.lost = report.recast = ~uint64_t{0};
  report.seconds = 1e-9;
  report.verification = Verification::Verified;
  report.mediaVerified = true;
  const std::string digest(64, 'e');
  // The extra byte copies the terminating zero after the 64 digits.
  std::memcpy(report.imageDigest, digest.c_str(), digest.size() + 1);
  char line[SummaryCapacity];
  formatSummary(line, sizeof(line), report, TargetMode::Restore);
  const std::string text(line);
  const std::string end = "; verified on the media, image digest " + digest;
  // Without this check a shorter text would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(text.size(), end.size()) << text;
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

TEST(Summary, SaysHowTheCopyWasVerified) {
  const std::string digest(64, 'e');
  struct Case {
    Verification verification;
    const char* lineEnd;  // empty: the TCP bytes end the line, or for a verified copy its digest
    const char* name;
    bool media;  // read back from the device too
  };
  const Case cases[] = {
      {Verification::Off, "", "off", false},
      {Verification::NoManifest, "; not verified: the server has no image manifest", "no_manifest", false},
      {Verification::Unavailable, "; not verified: the server's image manifest is unavailable", "unavailable",
       false},
      {Verification::Verified, "", "verified", false},
      {Verification::Verified, "", "verified", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReport report = finished(ExitSuccess, 0);
    report.verification = c.verification;
    report.mediaVerified = c.media;
    if (c.verification == Verification::Verified) {
      std::memcpy(report.imageDigest, digest.c_str(), digest.size() + 1);
    }
    char line[512];
    formatSummary(line, sizeof(line), report, TargetMode::Restore);
    const std::string text(line);
    // A verified copy ends in its digest whether or not the media was read; otherwise the case's
    // own ending applies, and with none the line stops at the 2928 TCP bytes set by finished().
    const std::string expectedEnd =
        c.verification == Verification::Verified
            ? std::string(c.media ? "; verified on the media" : "; verified") + ", image digest " + digest
        : c.lineEnd[0] != 0 ? std::string(c.lineEnd)
                            : std::string("2928 bytes fetched over TCP");
    ASSERT_GE(text.size(), expectedEnd.size());
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd);
    const nlohmann::json summary = summaryOf(report, TargetMode::Restore);
    EXPECT_EQ(summary.value("verification", ""), c.name);
    EXPECT_EQ(summary["image_digest"].is_null(), c.verification != Verification::Verified);
    // The fallback is the opposite of what is expected, so a missing key fails in either case.
    EXPECT_EQ(summary.value("media_verified", !c.media), c.media);
  }
}

TEST(ProgressLine, TheReadingOfTargetShowsAsSuchWithoutRecasts) {
  struct Case {
    const char* name;
    bool scanning;
    bool withBar;
    const char* expected;
  };
  // 500000 of 2000000 bytes is 25%, or 6 of the bar's 24 places; the 1500000 left at 500000 a
  // second take 3 s.
  const Case cases[] = {
      {"the transfer, for a log", false, false, " 25%  0.5/2.0 MB  0.5 MB/s  recasts 3  ETA 0:03"},
      {"the reading, for a log", true, false, " 25%  reading TARGET: 0.5/2.0 MB  0.5 MB/s  ETA 0:03"},
      {"the reading, for a terminal", true, true,
       "[######------------------]  25%  reading TARGET: 0.5/2.0 MB  0.5 MB/s  ETA 0:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressSnapshot progress{};
    progress.imageSize = 2000000;
    progress.heldBytes = 500000;
    progress.seconds = 1;
    // Set for the reading cases too, so that their lines show the recasts being left out, not
    // merely being zero.
    progress.recast = 3;
    progress.scanning = c.scanning;
    char line[160];
    formatProgress(line, sizeof(line), progress, c.withBar);
    EXPECT_STREQ(line, c.expected);
  }
}

// Blocks held before Ready (zeros, or already in TARGET) came from nowhere: the rate and the
// time left count only what was received.
TEST(ProgressLine, TheRateCountsOnlyWhatCameAfterReady) {
  ProgressSnapshot progress{};
  progress.imageSize = 2000000;
  progress.heldBytes = 1500000;
  progress.knownBytes = 1000000;
  progress.seconds = 1;
  char line[160];
  formatProgress(line, sizeof(line), progress, false);
  // 500000 bytes came in one second and 500000 are missing, hence 0.5 MB/s and 1 s left, while the
  // 75% still counts the known bytes.
  EXPECT_STREQ(line, " 75%  1.5/2.0 MB  0.5 MB/s  recasts 0  ETA 0:01");

  SessionReport report = finished(ExitSuccess, 0);
  report.knownBytes = 1500000;
  char summary[SummaryCapacity];
  formatSummary(summary, sizeof(summary), report, TargetMode::Restore);
  // The 1500000 bytes received in 1.5 s make 1.0 MB/s, though all 3000000 are reported as
  // restored. Searching backwards from position 0 can match only at the start of the line.
  EXPECT_EQ(std::string(summary).rfind("restored 3000000 of 3000000 bytes in 1.50 s (1.0 MB/s);", 0), 0u)
      << summary;
}

TEST(SummaryJson, EveryExitStatusHasItsOwnName) {
  // Listed by hand: a new status is checked only once it is added here.
  const ExitStatus statuses[] = {ExitSuccess,      ExitFailure,         ExitUsage,      ExitNoSuchSession,
                                 ExitRefused,      ExitServerGone,      ExitIncomplete, ExitMismatch,
                                 ExitTargetError,  ExitMulticastFailed, ExitTimedOut,   ExitInterrupted,
                                 ExitVerifyFailed, ExitDigestRefused};
  std::set<std::string> names;
  for (ExitStatus status : statuses) {
    names.insert(exitStatusName(status));
  }
  // The set keeps equal names once, so two statuses sharing a name would leave fewer than the 14
  // listed.
  EXPECT_EQ(names.size(), sizeof statuses / sizeof statuses[0]);
}

}  // namespace
}  // namespace brantis
