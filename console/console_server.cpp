#include "console/console_server.h"

#include <unistd.h>

#include <cstdio>

#include "console/console_loop.h"
#include "console/output_writer.h"
#include "console/session_events.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "server/log.h"
#include "session/result_reasons.h"
#include "support/utf8_codec.h"
#include "ui/texts.h"

namespace brantis {

namespace {

// The verdict line's level: a stopped multicast is a warning, a failed one an error.
LogLevel verdictLevel(Verdict verdict) {
  switch (verdict) {
    case Verdict::Completed:
      return LogLevel::Info;
    case Verdict::Stopped:
      return LogLevel::Warning;
    case Verdict::Failed:
      break;
  }
  return LogLevel::Error;
}

}  // namespace

ConsoleServer::ConsoleServer(ConsoleLoop& loop)
    : loop_(loop),
      events_(loop.sessionEvents()),
      progress_(*this, isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1, &loop.sessionEvents()) {
  loop_.attachProgress(&progress_);
  addObserver(*this);
}

ConsoleServer::~ConsoleServer() {
  shutDown();
  progress_.stop();
  loop_.drainClientEvents();
  removeObserver(*this);
  loop_.attachProgress(nullptr);
}

void ConsoleServer::onStateChange(int32_t code) {
  // The status line is cleared before the stop is logged, and the start is logged before the
  // first progress line. The event of a start comes before its log line, so that whoever starts
  // clients on seeing the line finds the start's event already there; the end of a multicast
  // is reported once its progress has ended.
  char16_t verdict[VerdictCapacity];
  verdict[0] = 0;
  LogLevel verdictLevel = LogLevel::Info;
  if (code == MulticastStopped) {
    progress_.stop();
    verdictLevel = reportMulticastEnded(verdict);
  }
  if (code == ServerStarted) {
    served_.store(true);
    reportSessionStarted();
  }
  if (code == MulticastStarted) {
    reportMulticastStarted();
  }
  if (code >= ServerStarted && code <= MulticastResumed) {
    logText(TextServerStarted + static_cast<uint32_t>(code - ServerStarted));
  }
  // The verdict follows "Multicast Stopped.", as in the window's log.
  if (verdict[0] != 0) {
    logMessage(verdictLevel, u"%s\n", verdict);
  }
  if (code == ServerStopped) {
    events_.sessionStopped();
  }
  if (code == MulticastStarted && !progress_.start()) {
    logMessage(LogLevel::Warning, u"Progress is not shown: no thread could be started for it\n");
  }
}

void ConsoleServer::reportSessionStarted() {
  if (!events_.wanted()) {
    return;
  }
  char16_t* image = copyImageFileName();
  const SessionSettingsView settings = settingsView();
  const SessionFacts facts{settings.sessionName,
                           settings.multicastAddress,
                           image,
                           progressSnapshot(ProgressScan::ScanKeepingPosition).total,
                           settings.tcpPort,
                           settings.multicastPort,
                           settings.resolverPort};
  events_.sessionStarted(facts);
  release(image);
}

void ConsoleServer::reportMulticastStarted() {
  multicastStart_ = readCounter();
  events_.noteMulticastStarted();
  if (events_.wanted()) {
    const MulticastProgress progress = progressSnapshot(ProgressScan::None);
    events_.multicastStarted(progress.total, progress.readyCount);
  }
}

LogLevel ConsoleServer::reportMulticastEnded(char16_t (&verdict)[VerdictCapacity]) {
  const bool started = multicastStart_ != 0;
  const uint64_t ticks = started ? readCounter() - multicastStart_ : 0;
  multicastStart_ = 0;
  // Reported on the multicast thread itself: its stop word still says whether a stop ended it.
  const Result result = lastMulticastResult();
  const bool stopAsked = isMulticastStopping() || events_.stopAsked();
  const uint64_t total = progressSnapshot(ProgressScan::None).total;
  const uint64_t reached = multicastPosition();
  uint64_t sent = 0;
  if (started) {
    sent = result == Result::Complete || reached > total ? total : reached;
  }
  if (!started && !events_.wanted()) {
    return LogLevel::Info;
  }
  VerdictFigures figures;
  figures.result = result;
  figures.stopAsked = stopAsked;
  figures.sent = sent;
  figures.total = total;
  figures.seconds = static_cast<double>(ticks) / static_cast<double>(CounterFrequency);
  figures.clients = lastRollCall();
  formatVerdict(figures, verdict, VerdictCapacity);
  events_.multicastEnded(
      MulticastOutcome{result, stopAsked, sent, figures.seconds, &figures.clients, verdict});
  // A multicast whose set-up failed has its failure logged already.
  if (!started) {
    verdict[0] = 0;
  }
  return verdictLevel(judgeMulticast(result, stopAsked));
}

void ConsoleServer::onReadyClientLeft(const Departure& departure) {
  char16_t program[DepartureProgramCapacity];
  formatDepartureProgram(departure, program, DepartureProgramCapacity);
  if (program[0] != 0) {
    logPeerMessage(LogLevel::Warning, departure.address,
                   u"Ready client left during the multicast at %u %% (%s).\n", departure.percent, program);
  } else {
    logPeerMessage(LogLevel::Warning, departure.address,
                   u"Ready client left during the multicast at %u %%.\n", departure.percent);
  }
}

void ConsoleServer::onMulticastDone() {
  // After a complete multicast the clients may still fetch what they missed over their
  // connections; after a failed one there is nothing to wait for.
  if (lastMulticastResult() == Result::Complete) {
    loop_.requestExitWhenClientsLeft(0);
  } else {
    loop_.requestExit(ExitMulticastIncomplete);
  }
}

void ConsoleServer::onImageDigest(const ManifestSummary& summary) {
  if (!events_.wanted()) {
    return;
  }
  char digest[Sha256HexCapacity];
  if (imageDigestText(digest)) {
    events_.imageDigest(digest, summary.blocks, summary.zeroBlocks, summary.fromCache);
  }
}

// The line goes out with the level it was logged at, while the logging thread hands it over.
void ConsoleServer::onLogLine(const char16_t* line) {
  loop_.output().writeLogLine(line, deliveredLogLevel());
}

void ConsoleServer::onClientEvent(const ClientSnapshot& snapshot) { loop_.noteClientEvent(snapshot); }

void ConsoleServer::onStartRefused(const char16_t* reason) {
  const int32_t needed = utf8LengthOfUtf16(reason, -1);
  char* text = needed <= 0 ? nullptr : static_cast<char*>(allocate(static_cast<size_t>(needed)));
  if (text != nullptr && encodeUtf8(text, needed, reason, -1) > 0) {
    fprintf(stderr, "brantis-server: the server cannot start: %s\n", text);
  } else {
    fputs("brantis-server: the server cannot start; the log says why\n", stderr);
  }
  fflush(stderr);
  release(text);
  // A later start (the operator's command) only reports: the session may be started again
  // once the image is mended.
  if (!served_.load()) {
    loop_.requestExit(ExitStartRefused);
  }
}

}  // namespace brantis
