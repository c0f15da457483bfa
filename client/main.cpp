// brantis-client: finds a multicast session by name, joins it, and restores its image to
// TARGET (or compares TARGET with it). Messages on standard error, with a progress bar on a
// terminal; the summary line (or with --json the summary object) on standard output; the exit
// status says how it ended.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/client_options.h"
#include "client/client_session.h"
#include "client/progress_display.h"
#include "platform/memory.h"

namespace brantis {

namespace {

// Without a terminal, a progress line this often.
constexpr double LogProgressSeconds = 5.0;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted.store(true); }

struct Console {
  bool quiet;
  bool terminal;
  bool barShown;
  double lastLine;
  // The reading of TARGET before Ready has its own clock: a line once its kind changes.
  bool scanning;
};

void endBar(Console& console) {
  if (console.barShown) {
    fputs("\r\033[K", stderr);
    console.barShown = false;
  }
}

void printMessage(void* context, MessageKind kind, const char* text) {
  auto& console = *static_cast<Console*>(context);
  if (kind == MessageKind::Info && console.quiet) {
    return;
  }
  endBar(console);
  fprintf(stderr, "brantis-client: %s%s\n", kind == MessageKind::Warning ? "warning: " : "", text);
  fflush(stderr);
}

void printProgress(void* context, const ProgressSnapshot& progress) {
  auto& console = *static_cast<Console*>(context);
  if (console.quiet) {
    return;
  }
  char line[160];
  if (console.terminal) {
    formatProgress(line, sizeof(line), progress, true);
    fprintf(stderr, "\r%s\033[K", line);
    console.barShown = true;
  } else {
    if (progress.scanning != console.scanning) {
      console.scanning = progress.scanning;
      console.lastLine = -LogProgressSeconds;
    }
    if (progress.seconds - console.lastLine < LogProgressSeconds) {
      return;
    }
    console.lastLine = progress.seconds;
    formatProgress(line, sizeof(line), progress, false);
    fprintf(stderr, "brantis-client: %s\n", line);
  }
  fflush(stderr);
}

void printJsonSummary(const SessionReport& report, TargetMode mode) {
  size_t length = 0;
  char* text = newSummaryJson(report, mode, &length);
  if (text == nullptr) {
    fputs("brantis-client: out of memory for the summary\n", stderr);
    return;
  }
  fwrite(text, 1, length, stdout);
  fflush(stdout);
  release(text);
}

int runClient(int argc, char** argv) {
  ClientOptions options;
  switch (parseClientOptions(argc, argv, getenv(PasswordVariable), &options)) {
    case OptionsResult::Help:
      printClientUsage(stdout);
      return ExitSuccess;
    case OptionsResult::Version:
      fputs("brantis-client " BRANTIS_VERSION "\n", stdout);
      return ExitSuccess;
    case OptionsResult::Usage:
      fprintf(stderr, "brantis-client: %s\nTry 'brantis-client --help' for more.\n", options.error);
      return ExitUsage;
    case OptionsResult::Run:
      break;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Console console{options.quiet, isatty(STDERR_FILENO) == 1, false, 0, false};
  ClientSettings& settings = options.settings;
  settings.cancel = &interrupted;
  settings.messages = printMessage;
  settings.messageContext = &console;
  // The summary object stands alone on standard output; a bar on the terminal would only be
  // noise for whoever reads it.
  if (!options.json) {
    settings.progress = printProgress;
    settings.progressContext = &console;
  }

  SessionReport report;
  const ExitStatus status = runClientSession(settings, &report);
  endBar(console);
  if (status == ExitInterrupted) {
    printMessage(&console, MessageKind::Error, "interrupted");
  }
  if (options.json) {
    printJsonSummary(report, settings.mode);
  } else if (report.transferStarted) {
    char summary[SummaryCapacity];
    formatSummary(summary, sizeof(summary), report, settings.mode);
    printf("%s\n", summary);
    fflush(stdout);
  }
  return status;
}

}  // namespace

}  // namespace brantis

int main(int argc, char** argv) { return brantis::runClient(argc, argv); }
