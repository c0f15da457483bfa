#include "console/progress_display.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "console/session_events.h"
#include "platform/clock.h"
#include "server/log.h"

namespace brantis {

namespace {

constexpr uint32_t LineCapacity = 160;
constexpr uint32_t AmountCapacity = 32;
constexpr uint32_t TimeCapacity = 48;
constexpr uint64_t Kibi = 1024;
constexpr double BytesPerMebibyte = 1024.0 * 1024.0;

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

// Binary units, as the log's verdict and the image's size give them, the size shown with three
// or four significant digits.
void formatAmount(char (&out)[AmountCapacity], uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  if (bytes < Kibi) {
    snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < Kibi * Kibi) {
    snprintf(out, sizeof out, "%.1f KiB", value / Kibi);
  } else if (bytes < Kibi * Kibi * Kibi) {
    snprintf(out, sizeof out, "%.1f MiB", value / (Kibi * Kibi));
  } else if (bytes < Kibi * Kibi * Kibi * Kibi) {
    snprintf(out, sizeof out, "%.2f GiB", value / (Kibi * Kibi * Kibi));
  } else {
    snprintf(out, sizeof out, "%.2f TiB", value / (Kibi * Kibi * Kibi * Kibi));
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

// The figures in the words both texts use.
struct ProgressWords {
  explicit ProgressWords(const ProgressFigures& figures)
      : percent(figures.percent()),
        mebibytesPerSecond(static_cast<double>(figures.bytesPerSecond) / BytesPerMebibyte) {
    formatAmount(done, figures.position);
    formatAmount(total, figures.total);
    formatTimeLeft(timeLeft, figures);
  }

  uint32_t percent;
  double mebibytesPerSecond;
  char done[AmountCapacity];
  char total[AmountCapacity];
  char timeLeft[TimeCapacity];
};

}  // namespace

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
  const ProgressWords words(figures);
  const int written =
      snprintf(out, capacity, "Multicast %3u%%  %s of %s  %.1f MiB/s  %u ready  %s", words.percent,
               words.done, words.total, words.mebibytesPerSecond, figures.readyClients, words.timeLeft);
  return clampedLength(written, capacity);
}

size_t formatProgressLogText(char* out, size_t capacity, const ProgressFigures& figures) {
  const ProgressWords words(figures);
  const int written = snprintf(out, capacity, "Progress %u%%: %s of %s, %.1f MiB/s, %u ready client%s, %s",
                               words.percent, words.done, words.total, words.mebibytesPerSecond,
                               figures.readyClients, figures.readyClients == 1 ? "" : "s", words.timeLeft);
  return clampedLength(written, capacity);
}

ProgressDisplay::ProgressDisplay(MulticastServer& server, int statusDescriptor, SessionEvents* events)
    : statusDescriptor_(statusDescriptor),
      events_(events),
      source_(server),
      // The size is read without moving the stream the multicast sends from.
      sampler_(source_, *this, SamplerSettings{ProgressScan::ScanKeepingPosition, SamplingEnd::AtStop}) {}

ProgressDisplay::~ProgressDisplay() { sampler_.stop(); }

bool ProgressDisplay::start() {
  sampler_.stop();
  lastLogTime_ = readCounter();
  return sampler_.start();
}

void ProgressDisplay::takeProgress(const ProgressFigures& figures) {
  if (events_ != nullptr) {
    events_->progress(figures);
  }
  if (statusDescriptor_ >= 0) {
    drawStatus(figures);
    return;
  }
  const uint64_t now = readCounter();
  if (now - lastLogTime_ >= LogIntervalSeconds * CounterFrequency) {
    char text[LineCapacity];
    formatProgressLogText(text, sizeof text, figures);
    logMessage(u"%hs\n", text);
    lastLogTime_ = now;
  }
}

void ProgressDisplay::progressEnded() {
  if (statusDescriptor_ >= 0) {
    writeIfReady(StatusClear, sizeof StatusClear - 1);
  }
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
