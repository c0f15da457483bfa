#include "ui/window/window_program.h"

#include <string.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "server/log.h"
#include "support/command_line.h"
#include "ui/command_runner.h"
#include "ui/startup_config.h"
#include "ui/texts.h"
#include "ui/window/gui_server.h"
#include "ui/window/image_file_chooser.h"
#include "ui/window/log_relay.h"
#include "ui/window/main_window.h"
#include "ui/window/message_boxes.h"
#include "ui/window/stop_signals.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

constexpr const char16_t* ProgramName = u"brantis";
constexpr uint32_t TokenCapacity = 2048;

// Without one of these the toolkit cannot open a window and would end the process itself.
bool displayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != 0) {
      return true;
    }
  }
  return false;
}

void wipeWide(char16_t* text) {
  if (text != nullptr) {
    explicit_bzero(text, wideLength(text) * sizeof(char16_t));
  }
}

// The split command line, kept until exit.
struct CommandLine {
  char16_t* text = nullptr;
  char16_t token[TokenCapacity] = {};
  uint32_t count = 0;
  ArgumentVector arguments = nullptr;

  ~CommandLine() {
    explicit_bzero(token, sizeof token);
    freeArgumentVector(count, &arguments);
    release(text);
  }

  // The password lives on in the server's own field only: every copy start-up made is wiped,
  // and so is the argument in the process's argument area (what process listings show).
  void wipePassword(int argc, char** argv) {
    wipeWide(text);
    explicit_bzero(token, sizeof token);
    if (count >= ArgumentPassword) {
      wipeWide(arguments[ArgumentPassword - 1]);
    }
    if (argc > static_cast<int>(ArgumentPassword)) {
      explicit_bzero(argv[ArgumentPassword], strlen(argv[ArgumentPassword]));
    }
  }
};

int showUsage() {
  char16_t* usage = newUsageText(ProgramName);
  showUsageBox(usage == nullptr ? QStringLiteral("usage: brantis <filename> ...") : fromWide(usage));
  release(usage);
  return 0;
}

void printUsage() {
  char16_t* usage = newUsageText(ProgramName);
  const QByteArray text =
      usage == nullptr ? QByteArray("usage: brantis <filename> ...") : fromWide(usage).toUtf8();
  std::printf("%s\n", text.constData());
  release(usage);
}

// Everything between the configured server and its destruction: the window and the loop.
int runSession(GuiServer& server, LogRelay& log, bool ownFileDialog) {
  MainWindow* window = new (std::nothrow) MainWindow(server, log, ownFileDialog);
  if (window == nullptr) {
    return static_cast<int>(ExitNoFrontEnd);
  }
  QObject::connect(window, &MainWindow::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  StopSignals stopSignals;
  if (stopSignals.watch()) {
    QObject::connect(&stopSignals, &StopSignals::stopRequested, window, &MainWindow::closeWithoutAsking);
  } else {
    std::fputs(
        "brantis: SIGINT and SIGTERM cannot be watched (signalfd failed); they end the program at once\n",
        stderr);
  }
  window->show();
  // The loop ends only when the window has closed (Exit, Esc, the close box, SIGINT or SIGTERM,
  // or the end of a multicast under a negative Auto Start).
  QApplication::exec();
  delete window;
  return 0;
}

}  // namespace

int runWindowProgram(int argc, char** argv) {
  CommandLine line;
  line.text = buildCommandLineText(argc, argv);
  if (line.text == nullptr) {
    std::fputs("brantis: out of memory while reading the command line\n", stderr);
    return static_cast<int>(ExitOutOfMemory);
  }
  beginCommandLine(line.text);
  // A split that runs out of memory leaves no arguments: the program starts with defaults.
  splitCommandLine(line.token, TokenCapacity, &line.count, &line.arguments);
  const bool usage = isUsageRequest(line.count, line.arguments);

  // The Linux forms of the request for help print the usage wherever the program runs; they
  // are never taken for an image named "--help".
  if (isHelpOptionRequest(line.count, line.arguments)) {
    printUsage();
    return 0;
  }

  if (!displayAvailable()) {
    if (usage) {
      printUsage();
      return 0;
    }
    line.wipePassword(argc, argv);
    std::fputs(
        "brantis: no display to show the window on (DISPLAY is not set); on a machine without a display "
        "run brantis-server with the same arguments\n",
        stderr);
    return static_cast<int>(ExitNoFrontEnd);
  }

  // Before the toolkit starts threads of its own: they must not take the stop signals.
  StopSignals::blockInThisThread();
  // The toolkit sees the program name only: every argument is a setting, whatever it looks like.
  static char toolkitName[] = "brantis";
  static char* toolkitArguments[] = {toolkitName, nullptr};
  static int toolkitCount = 1;
  QApplication application(toolkitCount, toolkitArguments);
  QApplication::setQuitOnLastWindowClosed(false);
  // Numbers are shown and read with a decimal point whatever the desktop's language; the
  // toolkit has set the process's locale from the environment.
  std::setlocale(LC_NUMERIC, "C");

  if (usage) {
    return showUsage();
  }

  const bool ownFileDialog = ownFileDialogRequested();
  installTextLookup(lookupText);
  LogRelay log;

  int status = 0;
  GuiServer* server = new (std::nothrow) GuiServer(&log);
  if (server == nullptr || !server->created()) {
    status = static_cast<int>(ExitOutOfMemory);
  } else {
    status = static_cast<int>(configureServer(*server, readStartupArguments(line.count, line.arguments)));
  }
  line.wipePassword(argc, argv);
  if (status == 0) {
    status = runSession(*server, log, ownFileDialog);
  } else if (status == static_cast<int>(ExitOutOfMemory)) {
    std::fputs("brantis: out of memory while configuring the server\n", stderr);
  }

  // Commands still on their way finish before the server goes; its destructor shuts it down,
  // after which nothing posts or logs.
  waitForCommands();
  delete server;
  return exitStatusFor(static_cast<uint32_t>(status));
}

}  // namespace brantis
