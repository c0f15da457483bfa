#include "console/expected_digest.h"

#include <cstdio>
#include <cstring>

#include "console/console_loop.h"
#include "console/option_table.h"
#include "console/pending_signal.h"
#include "console/service_notify.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "server/log.h"
#include "session/multicast_server.h"
#include "support/utf8_codec.h"
#include "ui/startup_config.h"

namespace brantis {

static_assert(DigestTextCapacity == Sha256HexCapacity, "the settings keep a digest as the log shows it");

namespace {

// The manifest's line names a file: up to 4096 bytes and the words around it.
constexpr size_t LineBytes = 4096 + 512;

// Logs a UTF-8 line after the prefix, at the level; a line that cannot be decoded is logged as the prefix.
void logUtf8(LogLevel level, const char16_t* prefix, const char* line) {
  const int32_t units = static_cast<int32_t>(strlen(line)) + 1;
  auto* wide = static_cast<char16_t*>(allocate(static_cast<size_t>(units) * sizeof(char16_t)));
  if (wide != nullptr && decodeUtf8(wide, units, line, -1) > 0) {
    logMessage(level, u"%s%s\n", prefix, wide);
  } else {
    logMessage(level, u"%s\n", prefix);
  }
  release(wide);
}

// How often the service manager is asked for more time while the digest is had, and how much
// each time: far more than the spacing, so that a late look of the workers' count never lets
// the start time out.
constexpr uint64_t NoticeSpacingTicks = 5 * CounterFrequency;
constexpr uint32_t StartExtensionSeconds = 60;

struct Hashing {
  MulticastServer& server;
  const StartWatch& watch;
  bool stopped;
  bool noticed;
  uint64_t lastNotice;
};

// Progress in the log as a session's manifest logs it, and to the service manager with a
// request for more time; a stop signal ends the computation.
void noteProgress(void* context, uint64_t done, uint64_t count) {
  auto* hashing = static_cast<Hashing*>(context);
  hashing->server.logDigestProgress(done, count);
  const uint64_t now = readCounter();
  if (hashing->watch.notify != nullptr &&
      (!hashing->noticed || now - hashing->lastNotice >= NoticeSpacingTicks)) {
    hashing->noticed = true;
    hashing->lastNotice = now;
    char status[160];
    snprintf(status, sizeof status,
             "Before serving: %llu of %llu image blocks hashed for the expected digest",
             static_cast<unsigned long long>(done), static_cast<unsigned long long>(count));
    notifyStartExtended(*hashing->watch.notify, status, StartExtensionSeconds);
  }
  if (!hashing->stopped && isReadable(hashing->watch.stopDescriptor)) {
    hashing->stopped = true;
    hashing->server.stopDigest();
  }
}

}  // namespace

bool compareWithExpected(const char* digest, const char* expected, char* line, size_t capacity) {
  if (digest == nullptr) {
    snprintf(line, capacity, "The image digest cannot be had to compare with the expected %s", expected);
    return false;
  }
  if (strcmp(digest, expected) != 0) {
    snprintf(line, capacity, "The image digest is %s, not the expected %s", digest, expected);
    return false;
  }
  snprintf(line, capacity, "The image digest is the expected %s", expected);
  return true;
}

int refuseUnexpectedImage(MulticastServer& server, const char* expected, const StartWatch& watch,
                          bool* stopped) {
  auto* line = static_cast<char*>(allocate(LineBytes));
  if (line == nullptr) {
    fputs("brantis-server: out of memory while checking the image digest\n", stderr);
    return static_cast<int>(ExitOutOfMemory);
  }
  Sha256 digest{};
  line[0] = 0;
  logMessage(u"Before serving: the image digest is had to compare with the expected %hs\n", expected);
  Hashing hashing{server, watch, false, false, 0};
  const bool had = server.digestHere(noteProgress, &hashing, &digest, line, LineBytes);
  *stopped = hashing.stopped && !had;
  if (*stopped) {
    logMessage(u"Stopped while the image digest was being had; the server did not start\n");
    release(line);
    return 0;
  }
  // Why the digest could not be had comes first, as the session's manifest would log it.
  if (!had && line[0] != 0) {
    logUtf8(LogLevel::Warning, u"", line);
  }
  char hex[Sha256HexCapacity];
  sha256ToHex(digest, hex);
  const bool expectedOne = compareWithExpected(had ? hex : nullptr, expected, line, LineBytes);
  // Refused as the start checks refuse: "Abort: ..." in the log, the reason on standard error.
  if (!expectedOne) {
    logUtf8(LogLevel::Error, u"Abort: ", line);
    fprintf(stderr, "brantis-server: the server cannot start: %s\n", line);
    fflush(stderr);
  } else {
    logUtf8(LogLevel::Info, u"", line);
  }
  release(line);
  return expectedOne ? 0 : ExitStartRefused;
}

}  // namespace brantis
