/*
 * Samples a running multicast on a worker thread and shows how far it has come. progressLoop reads
 * the image size once, then combines each position with the rate from recentRate into one
 * ProgressFigures. Those figures go to the events and to either the terminal's status line or the
 * log. The free functions only compute and format from the figures and keep no state. The ring of
 * samples is used by the worker while it runs, so start ends an earlier worker before resetting
 * it; other threads read the rate through the atomic currentRate_.
 */
#include "console/progress_display.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "console/session_events.h"
#include "platform/clock.h"
#include "server/log.h"
#include "session/multicast_server.h"

namespace brantis {

namespace {

constexpr uint32_t LineCapacity = 160;
constexpr uint32_t AmountCapacity = 32;
constexpr uint32_t TimeCapacity = 48;
constexpr double BytesPerMegabyte = 1e6;

// Moves the cursor back to the line's start after drawing, so that a log line written to
// the same terminal in between overwrites the status instead of running on behind it.
constexpr char StatusPrefix[] = "\r";
// The escape sequence erases from the cursor to the end of the line, which removes the rest of a
// longer status drawn before.
constexpr char StatusSuffix[] = "\x1b[K\r";
constexpr char StatusClear[] = "\r\x1b[K";

// Turns the result of snprintf into the length really stored: a text of 200 characters in a buffer
// of 160 counts as 159, a failure as 0. The capacity must be at least 1, or capacity - 1 would
// wrap.
size_t clampedLength(int written, size_t capacity) {
  if (written < 0) {
    return 0;
  }
  return static_cast<size_t>(written) < capacity ? static_cast<size_t>(written) : capacity - 1;
}

// Decimal units, the size shown with three or four significant digits.
void formatAmount(char (&out)[AmountCapacity], uint64_t bytes) {
  // The unit follows from the exact byte count, and the double serves only for display: 2500000
  // bytes show as "2.5 MB". In the last limit 1000ull makes the product 64 bits wide, since 10^12
  // does not fit an int.
  const auto value = static_cast<double>(bytes);
  if (bytes < 1000) {
    snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    snprintf(out, sizeof out, "%.1f kB", value / 1e3);
  } else if (bytes < 1000 * 1000 * 1000) {
    snprintf(out, sizeof out, "%.1f MB", value / 1e6);
  } else if (bytes < 1000ull * 1000 * 1000 * 1000) {
    snprintf(out, sizeof out, "%.2f GB", value / 1e9);
  } else {
    snprintf(out, sizeof out, "%.2f TB", value / 1e12);
  }
}

// "ETA h:mm:ss", "ETA --:--:--" while nothing moves, or "paused".
void formatTimeLeft(char (&out)[TimeCapacity], const ProgressFigures& figures) {
  // Checked before the rate, so a pause never shows as a time or as an unknown one.
  if (figures.paused) {
    snprintf(out, sizeof out, "paused");
    return;
  }
  const int64_t seconds = progressSecondsLeft(figures);
  if (seconds < 0) {
    snprintf(out, sizeof out, "ETA --:--:--");
    return;
  }
  // Hours are not folded into days: 3725 seconds show as 1:02:05 and 100000 as 27:46:40.
  snprintf(out, sizeof out, "ETA %lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
           static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

}  // namespace

uint32_t progressPercent(uint64_t position, uint64_t total) {
  if (total == 0) {
    return 0;
  }
  if (position >= total) {
    return 100;
  }
  // Dividing as doubles avoids the overflow that position * 100 could cause in 64 bits. The cast
  // truncates, so 999 of 1000 gives 99.
  return static_cast<uint32_t>(static_cast<double>(position) / static_cast<double>(total) * 100.0);
}

int64_t progressSecondsLeft(const ProgressFigures& figures) {
  if (figures.bytesPerSecond == 0) {
    return -1;
  }
  // A position at or past the end counts as nothing left; the plain subtraction would wrap. With
  // 2500 bytes left at 1000 a second, the division below gives 2 and the remainder adds 1, so the
  // result is 3.
  const uint64_t left = figures.position >= figures.total ? 0 : figures.total - figures.position;
  // Rounded up, so that the display shows 0:00:00 only when nothing is left.
  const uint64_t seconds = left / figures.bytesPerSecond + (left % figures.bytesPerSecond != 0 ? 1 : 0);
  return seconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(seconds);
}

size_t formatProgressStatus(char* out, size_t capacity, const ProgressFigures& figures) {
  char done[AmountCapacity];
  char total[AmountCapacity];
  char timeLeft[TimeCapacity];
  formatAmount(done, figures.position);
  formatAmount(total, figures.total);
  formatTimeLeft(timeLeft, figures);
  const int written = snprintf(out, capacity, "Multicast %3u%%  %s of %s  %.1f MB/s  %u ready  %s",
                               progressPercent(figures.position, figures.total), done, total,
                               static_cast<double>(figures.bytesPerSecond) / BytesPerMegabyte,
                               figures.readyClients, timeLeft);
  return clampedLength(written, capacity);
}

size_t formatProgressLogText(char* out, size_t capacity, const ProgressFigures& figures) {
  char done[AmountCapacity];
  char total[AmountCapacity];
  char timeLeft[TimeCapacity];
  formatAmount(done, figures.position);
  formatAmount(total, figures.total);
  formatTimeLeft(timeLeft, figures);
  const int written = snprintf(out, capacity, "Progress %u%%: %s of %s, %.1f MB/s, %u ready client%s, %s",
                               progressPercent(figures.position, figures.total), done, total,
                               static_cast<double>(figures.bytesPerSecond) / BytesPerMegabyte,
                               figures.readyClients, figures.readyClients == 1 ? "" : "s", timeLeft);
  return clampedLength(written, capacity);
}

ProgressDisplay::ProgressDisplay(MulticastServer& server, int statusDescriptor, SessionEvents* events)
    : server_(server), statusDescriptor_(statusDescriptor), events_(events) {}

ProgressDisplay::~ProgressDisplay() { stop(); }

bool ProgressDisplay::start() {
  stop();
  // Without its event the worker could neither pace itself nor be stopped.
  if (!wake_.isValid()) {
    return false;
  }
  sampleCount_ = 0;
  newestSample_ = 0;
  return thread_.start(threadEntry, this);
}

void ProgressDisplay::stop() {
  thread_.stop([this] { wake_.signal(StopBit); }, [this] { wake_.drain(); });
  // Cleared only after the worker has been stopped, or its last sample could store a rate again.
  currentRate_.store(0);
}

void ProgressDisplay::threadEntry(void* owner) { static_cast<ProgressDisplay*>(owner)->progressLoop(); }

void ProgressDisplay::progressLoop() {
  thread_.waitUntilStarted(1);
  // This total serves the whole run; the snapshots in the loop supply only the position, the ready
  // clients and the pause state.
  const uint64_t total = server_.progressSnapshot(ProgressScan::ScanKeepingPosition).total;
  // Starting from now puts the first log line a full interval into the run, whereas a status line
  // is drawn with the first sample.
  uint64_t lastLogTime = readCounter();
  for (;;) {
    const MulticastProgress snapshot = server_.progressSnapshot(ProgressScan::None);
    const Sample now{snapshot.position, readCounter()};
    const ProgressFigures figures{now.position, total, recentRate(now), snapshot.readyCount, snapshot.paused};
    currentRate_.store(figures.bytesPerSecond);
    if (events_ != nullptr) {
      events_->progress(figures);
    }
    if (statusDescriptor_ >= 0) {
      drawStatus(figures);
    } else if (now.time - lastLogTime >= LogIntervalSeconds * CounterFrequency) {
      char text[LineCapacity];
      formatProgressLogText(text, sizeof text, figures);
      logMessage(u"%hs\n", text);
      lastLogTime = now.time;
    }
    // The wait is both the pause between samples and the way to stop, so a stop need not sit out
    // the second. As it comes last, even a run stopped at once shows one sample.
    if (isStopRequest(wake_.wait(SampleIntervalMs))) {
      break;
    }
  }
  if (statusDescriptor_ >= 0) {
    clearStatus();
  }
  thread_.markFinished();
}

// Averages from the oldest kept sample to the newest. A full ring of 11 samples spans ten
// intervals, about ten seconds; until then the rate covers what has been collected.
uint64_t ProgressDisplay::recentRate(const Sample& now) {
  // A new pass may start below the last position: the rate starts over from there.
  if (sampleCount_ != 0 && now.position < samples_[newestSample_].position) {
    sampleCount_ = 0;
  }
  newestSample_ = sampleCount_ == 0 ? 0 : (newestSample_ + 1) % RateSamples;
  samples_[newestSample_] = now;
  if (sampleCount_ < RateSamples) {
    ++sampleCount_;
  }
  // Finds the oldest slot. With a full ring and the newest at 3, (3 + 11 + 1 - 11) % 11 is 4, the
  // slot written next. With three samples and the newest at 2, it is 0. Adding RateSamples first
  // keeps the unsigned sum from going below zero.
  const Sample& oldest = samples_[(newestSample_ + RateSamples + 1 - sampleCount_) % RateSamples];
  // The first sample is its own oldest, so the time difference is 0 and must not become a divisor.
  if (now.time <= oldest.time) {
    return 0;
  }
  const double seconds = static_cast<double>(now.time - oldest.time) / static_cast<double>(CounterFrequency);
  // The restart above keeps positions in the ring from decreasing, so this unsigned difference
  // cannot wrap.
  const double rate = static_cast<double>(now.position - oldest.position) / seconds;
  // Converting a double beyond the range is undefined; no real rate comes near it.
  return rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

void ProgressDisplay::drawStatus(const ProgressFigures& figures) {
  char line[sizeof StatusPrefix + LineCapacity + sizeof StatusSuffix];
  size_t length = sizeof StatusPrefix - 1;
  snprintf(line, sizeof line, "%s", StatusPrefix);
  // The status gets LineCapacity bytes, not all that is left, so that even a cut one keeps its
  // suffix: at most 1 + 159 characters are used, and the suffix with its terminator still fits
  // behind them.
  length += formatProgressStatus(line + length, LineCapacity, figures);
  length +=
      clampedLength(snprintf(line + length, sizeof line - length, "%s", StatusSuffix), sizeof line - length);
  writeIfReady(line, length);
}

void ProgressDisplay::clearStatus() { writeIfReady(StatusClear, sizeof StatusClear - 1); }

void ProgressDisplay::writeIfReady(const char* bytes, size_t length) {
  // A terminal that cannot take the text now (output held) misses it: the worker must not
  // block, since the multicast thread waits for it at the end of the multicast.
  pollfd entry{statusDescriptor_, POLLOUT, 0};
  // A timeout of 0 makes poll return at once. It may also return 1 for an error or hang-up alone,
  // hence the separate test for POLLOUT.
  if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) {
    return;
  }
  // The result is ignored because a status line that went out short is redrawn with the next
  // sample.
  [[maybe_unused]] const ssize_t written = ::write(statusDescriptor_, bytes, length);
}

}  // namespace brantis
