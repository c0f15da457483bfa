/*
 * Turns a progress snapshot or a session's report into text: a progress line, a closing summary
 * and a JSON line for programs. The rates in all three leave out the bytes that were known without
 * being received, so a mostly unchanged target does not look like a fast transfer. The two text
 * formatters write into the caller's buffer, cut what does not fit and touch nothing when the
 * capacity is zero. The JSON line is returned by pointer instead, null when memory runs out, and
 * takes its status and verification strings from the two name functions.
 */
#include "client/progress_display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/memory.h"
#include "support/json_line.h"

namespace brantis {

namespace {

constexpr double BytesPerMegabyte = 1e6;

// In millions of bytes per second: 50,000,000 bytes in 2 s give 25. With no time elapsed the rate
// is 0, which also avoids a division by zero.
double rateOf(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / BytesPerMegabyte : 0;
}

// The bytes that came after Ready, of those held.
uint64_t receivedOf(uint64_t heldBytes, uint64_t knownBytes) {
  // The difference is unsigned, so without the comparison it would wrap to a huge count whenever
  // fewer bytes are held than known.
  return heldBytes > knownBytes ? heldBytes - knownBytes : 0;
}

}  // namespace

void formatProgress(char* out, size_t capacity, const ProgressSnapshot& progress, bool withBar) {
  if (capacity == 0) {
    return;
  }
  // An empty image counts as complete, since 0/0 would not give a printable share.
  const double share = progress.imageSize == 0 ? 1.0
                                               : static_cast<double>(progress.heldBytes) /
                                                     static_cast<double>(progress.imageSize);
  const double rate = rateOf(receivedOf(progress.heldBytes, progress.knownBytes), progress.seconds);
  // Room for the cells, two brackets and the terminator. It stays an empty string without a bar,
  // so the formats below can print it either way.
  char bar[ProgressBarWidth + 3] = "";
  if (withBar) {
    // Rounded down, so a cell is filled only once it is fully reached. The loop stops at the
    // width, so a share above 1 cannot write past the bar.
    const unsigned filled = static_cast<unsigned>(share * ProgressBarWidth);
    bar[0] = '[';
    for (unsigned index = 0; index < ProgressBarWidth; ++index) {
      bar[1 + index] = index < filled ? '#' : '-';
    }
    bar[ProgressBarWidth + 1] = ']';
    bar[ProgressBarWidth + 2] = 0;
  }
  // Stays as it is while bytes are missing but none have been received yet, when no rate exists to
  // estimate from.
  char eta[32] = "--:--";
  if (rate > 0 && progress.heldBytes < progress.imageSize) {
    const double left =
        static_cast<double>(progress.imageSize - progress.heldBytes) / (rate * BytesPerMegabyte);
    // Rounded to the nearest second: 300 MB left at 4 MB/s are 75 s, shown as 1:15. Minutes are
    // not folded into hours, so 3700 s show as 61:40.
    const unsigned long long seconds = static_cast<unsigned long long>(left + 0.5);
    snprintf(eta, sizeof(eta), "%llu:%02llu", seconds / 60, seconds % 60);
  } else if (progress.heldBytes >= progress.imageSize) {
    snprintf(eta, sizeof(eta), "0:00");
  }
  // While TARGET is being scanned the line leaves out the recasts and the busy mark.
  if (progress.scanning) {
    snprintf(out, capacity, "%s%s%3.0f%%  reading TARGET: %.1f/%.1f MB  %.1f MB/s  ETA %s", bar,
             withBar ? " " : "", share * 100, static_cast<double>(progress.heldBytes) / BytesPerMegabyte,
             static_cast<double>(progress.imageSize) / BytesPerMegabyte, rate, eta);
    return;
  }
  snprintf(out, capacity, "%s%s%3.0f%%  %.1f/%.1f MB  %.1f MB/s  recasts %llu  ETA %s%s", bar,
           withBar ? " " : "", share * 100, static_cast<double>(progress.heldBytes) / BytesPerMegabyte,
           static_cast<double>(progress.imageSize) / BytesPerMegabyte, rate,
           static_cast<unsigned long long>(progress.recast), eta, progress.busy ? "  (busy)" : "");
}

void formatSummary(char* out, size_t capacity, const SessionReport& report, TargetMode mode) {
  if (capacity == 0) {
    return;
  }
  // A failed session only claims to have received bytes, whatever its mode.
  const char* verb =
      report.status != ExitSuccess ? "received" : (mode == TargetMode::Validate ? "validated" : "restored");
  snprintf(out, capacity,
           "%s %llu of %llu bytes in %.2f s (%.1f MB/s); %llu datagrams lost, %llu recast; "
           "%llu bytes fetched over TCP",
           verb, static_cast<unsigned long long>(report.heldBytes),
           static_cast<unsigned long long>(report.imageSize), report.seconds,
           rateOf(receivedOf(report.heldBytes, report.knownBytes), report.seconds),
           static_cast<unsigned long long>(report.lost), static_cast<unsigned long long>(report.recast),
           static_cast<unsigned long long>(report.tcpBytes));
  // Measured with strlen because snprintf returns the length the full text would have had. After a
  // cut that could exceed the capacity, and capacity - used would wrap. This way used stays below
  // capacity, and a full buffer merely gets its terminator written again by the additions below.
  size_t used = std::strlen(out);
  if (report.knownBytes != 0 && used < capacity) {
    snprintf(out + used, capacity - used, "; %llu bytes not asked for (zeros, or already in TARGET)",
             static_cast<unsigned long long>(report.knownBytes));
    used = std::strlen(out);
  }
  switch (report.verification) {
    case Verification::Off:
      break;
    case Verification::NoManifest:
      snprintf(out + used, capacity - used, "; not verified: the server has no image manifest");
      break;
    case Verification::Unavailable:
      snprintf(out + used, capacity - used, "; not verified: the server's image manifest is unavailable");
      break;
    case Verification::Verified:
      snprintf(out + used, capacity - used, "; verified%s, image digest %s",
               report.mediaVerified ? " on the media" : "", report.imageDigest);
      break;
  }
}

const char* verificationName(Verification verification) {
  switch (verification) {
    case Verification::Off:
      return "off";
    case Verification::NoManifest:
      return "no_manifest";
    case Verification::Unavailable:
      return "unavailable";
    case Verification::Verified:
      return "verified";
  }
  // Reached only by a value outside the enumerators, which is reported as unverified rather than
  // as a success.
  return "off";
}

const char* exitStatusName(ExitStatus status) {
  switch (status) {
    case ExitSuccess:
      return "success";
    case ExitFailure:
      return "failure";
    case ExitUsage:
      return "usage";
    case ExitNoSuchSession:
      return "no_such_session";
    case ExitRefused:
      return "refused";
    case ExitServerGone:
      return "server_gone";
    case ExitIncomplete:
      return "incomplete";
    case ExitMismatch:
      return "mismatch";
    case ExitTargetError:
      return "target_error";
    case ExitMulticastFailed:
      return "multicast_failed";
    case ExitTimedOut:
      return "timed_out";
    case ExitInterrupted:
      return "interrupted";
    case ExitVerifyFailed:
      return "verify_failed";
    case ExitDigestRefused:
      return "digest_refused";
  }
  // A status without a name of its own reads as a plain failure, never as success.
  return "failure";
}

char* newSummaryJson(const SessionReport& report, TargetMode mode, size_t* length) {
  *length = 0;
  // Building the object allocates at nearly every step, so one handler covers them all and turns
  // running out of memory into a null result.
  try {
    nlohmann::json summary = nlohmann::json::object();
    const char* outcome = "failed";
    if (report.status == ExitSuccess) {
      outcome = mode == TargetMode::Validate ? "validated" : "restored";
    }
    summary["outcome"] = outcome;
    summary["exit_status"] = static_cast<int>(report.status);
    summary["exit_name"] = exitStatusName(report.status);
    summary["bytes_received"] = report.heldBytes;
    summary["image_bytes"] = report.imageSize;
    // Rounded to milliseconds: 12.34567 becomes 12.346.
    summary["seconds"] = std::round(report.seconds * 1000) / 1000;
    // Whole bytes per second, unlike the text lines' MB/s, with the fraction cut: 1,000,000
    // received bytes in 3 s give 333333.
    summary["rate_bytes_per_second"] =
        report.seconds > 0
            ? static_cast<uint64_t>(static_cast<double>(receivedOf(report.heldBytes, report.knownBytes)) /
                                    report.seconds)
            : 0;
    summary["datagrams_lost"] = report.lost;
    summary["datagrams_recast"] = report.recast;
    summary["bytes_fetched_over_tcp"] = report.tcpBytes;
    summary["bytes_not_asked_for"] = report.knownBytes;
    summary["bytes_from_multicast"] = report.counts.newBytes;
    // Null when no Multicast finished was seen, so that a reader can tell this from a result of 0.
    summary["multicast_result"] =
        report.multicastFinished ? nlohmann::json(report.multicastResult) : nlohmann::json(nullptr);
    summary["verification"] = verificationName(report.verification);
    summary["media_verified"] = report.mediaVerified;
    // Null instead of an empty string when the report holds no digest.
    summary["image_digest"] =
        report.imageDigest[0] != 0 ? nlohmann::json(report.imageDigest) : nlohmann::json(nullptr);
    return newJsonLine(summary, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace brantis
