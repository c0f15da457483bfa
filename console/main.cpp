// brantis-server: the session server without a window. Same ten positional arguments as the
// window program; log lines on standard output; operator commands on standard input.

#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "console/check_command.h"
#include "console/console_loop.h"
#include "console/console_server.h"
#include "console/output_writer.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
#include "server/client_events.h"
#include "server/log.h"
#include "server/window_messages.h"
#include "support/command_line.h"
#include "support/utf8_codec.h"
#include "ui/command_runner.h"
#include "ui/startup_config.h"
#include "ui/texts.h"

namespace brantis {

namespace {

constexpr const char16_t* ProgramName = u"brantis-server";
constexpr uint32_t TokenCapacity = 2048;
constexpr const char* AdaptivePacingOption = "--adaptive-pacing";
constexpr const char* CheckOption = "--check";

// The Linux forms of the request for help; they also show the options.
bool isLongHelpRequest(uint32_t count, char16_t* const* arguments) {
  return count == 1 && (wideCompareIgnoreAsciiCase(arguments[0], u"--help") == 0 ||
                        wideCompareIgnoreAsciiCase(arguments[0], u"-h") == 0);
}

bool isHelpRequest(uint32_t count, char16_t* const* arguments) {
  return isUsageRequest(count, arguments) || isLongHelpRequest(count, arguments);
}

void printUsage(FILE* stream, bool withOptions = false) {
  char16_t* usage = newUsageText(ProgramName);
  const int32_t needed = utf8LengthOfUtf16(usage, -1);
  char* text =
      usage == nullptr || needed <= 0 ? nullptr : static_cast<char*>(allocate(static_cast<size_t>(needed)));
  if (text != nullptr && encodeUtf8(text, needed, usage, -1) > 0) {
    fprintf(stream, "%s\n", text);
  } else {
    fputs("usage: brantis-server <filename> ...\n", stream);
  }
  if (withOptions) {
    fputs(
        "\nOption (anywhere among the arguments):\n"
        "  --adaptive-pacing  find the rate the network carries from the clients' losses instead of\n"
        "                     sending as fast as the packet delay allows; the delay stays the floor\n",
        stream);
  }
  fflush(stream);
  release(text);
  release(usage);
}

void wipeWide(char16_t* text) {
  if (text != nullptr) {
    explicit_bzero(text, wideLength(text) * sizeof(char16_t));
  }
}

// The password lives on only in the server's own field: every other copy the start-up made is
// wiped, and so is the program's argument in the process's argument area (what process
// listings show).
void wipePasswordCopies(int argc, char** argv, char16_t* commandLine, char16_t* token, uint32_t count,
                        char16_t* const* arguments) {
  wipeWide(commandLine);
  explicit_bzero(token, TokenCapacity * sizeof(char16_t));
  if (count >= ArgumentPassword) {
    wipeWide(arguments[ArgumentPassword - 1]);
  }
  if (argc > static_cast<int>(ArgumentPassword)) {
    explicit_bzero(argv[ArgumentPassword], strlen(argv[ArgumentPassword]));
  }
}

// Takes the options that are not positional out of argv (in place, the pointers only, so that
// the password's own bytes are still the ones wiped) and returns the words left.
int takeOptions(int argc, char** argv, bool* adaptivePacing, bool* check) {
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (strcmp(argv[index], AdaptivePacingOption) == 0) {
      *adaptivePacing = true;
      continue;
    }
    if (strcmp(argv[index], CheckOption) == 0) {
      *check = true;
      continue;
    }
    argv[kept++] = argv[index];
  }
  argv[kept] = nullptr;
  return kept;
}

int serve(int argc, char** argv, char16_t* commandLine, char16_t* token, uint32_t count,
          char16_t* const* arguments, int signalDescriptor, bool adaptivePacing, bool check) {
  const StartupArguments startup = readStartupArguments(count, arguments);
  if (startup.fileName == nullptr || startup.fileName[0] == 0) {
    wipePasswordCopies(argc, argv, commandLine, token, count, arguments);
    fputs("brantis-server: no image file name was given\n", stderr);
    printUsage(stderr);
    return ExitNoImageName;
  }
  if (check) {
    const int checked = runStartCheck(startup, stdout);
    wipePasswordCopies(argc, argv, commandLine, token, count, arguments);
    return checked;
  }

  installTextLookup(lookupText);
  OutputWriter output;
  if (!output.start(STDOUT_FILENO)) {
    wipePasswordCopies(argc, argv, commandLine, token, count, arguments);
    fputs("brantis-server: the output thread could not be started; check the process limits (ulimit -u)\n",
          stderr);
    return static_cast<int>(ExitNoFrontEnd);
  }
  installLogSink(OutputWriter::logSink, &output);

  int status = 0;
  ConsoleLoop loop(output);
  ConsoleServer* server = nullptr;
  if (!loop.open()) {
    fputs("brantis-server: no event descriptor could be created; check the open-file limit (ulimit -n)\n",
          stderr);
    status = static_cast<int>(ExitNoFrontEnd);
  } else {
    installWindowMessageSink(ConsoleLoop::postMessage, &loop);
    server = new (std::nothrow) ConsoleServer(loop);
    status = server == nullptr ? static_cast<int>(ExitOutOfMemory)
                               : static_cast<int>(configureServer(*server, startup));
    if (server != nullptr) {
      server->adaptivePacing = adaptivePacing;
    }
  }
  wipePasswordCopies(argc, argv, commandLine, token, count, arguments);

  if (status == 0) {
    loop.attach(*server);
    // The server starts at once, as the window starts it when it is first shown.
    if (!runCommand(*server, StartServer)) {
      const char* text = "start: no worker thread could be started; give the start command again\n";
      output.write(text, strlen(text));
    }
    status = loop.run(STDIN_FILENO, signalDescriptor);
  } else if (status == static_cast<int>(ExitOutOfMemory)) {
    fputs("brantis-server: out of memory while configuring the server\n", stderr);
  }

  waitForCommands();
  delete server;
  // Every server thread has ended: nothing posts or logs from here on.
  installWindowMessageSink(nullptr, nullptr);
  installLogSink(nullptr, nullptr);
  loop.drainClientEvents();
  clientEventQueue().clear();
  output.stop();
  return status;
}

}  // namespace

}  // namespace brantis

int main(int argc, char** argv) {
  using namespace brantis;
  // A reader of standard output that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are blocked in every thread (the mask is inherited) and read by the
  // console loop, which stops the multicast and the server before the program exits.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalDescriptor = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalDescriptor < 0) {
    fputs(
        "brantis-server: SIGINT and SIGTERM cannot be watched (signalfd failed); check the open-file limit\n",
        stderr);
    return static_cast<int>(ExitNoFrontEnd);
  }

  bool adaptivePacing = false;
  bool check = false;
  argc = takeOptions(argc, argv, &adaptivePacing, &check);
  char16_t* commandLine = buildCommandLineText(argc, argv);
  char16_t token[TokenCapacity];
  uint32_t count = 0;
  ArgumentVector arguments = nullptr;
  if (commandLine == nullptr) {
    fputs("brantis-server: out of memory while reading the command line\n", stderr);
    return static_cast<int>(ExitOutOfMemory);
  }
  beginCommandLine(commandLine);
  if (splitCommandLine(token, TokenCapacity, &count, &arguments) != 0) {
    wipeWide(commandLine);
    release(commandLine);
    fputs("brantis-server: out of memory while reading the command line\n", stderr);
    return static_cast<int>(ExitOutOfMemory);
  }

  int status = 0;
  if (isHelpRequest(count, arguments)) {
    printUsage(stdout, isLongHelpRequest(count, arguments));
  } else {
    status = serve(argc, argv, commandLine, token, count, arguments, signalDescriptor, adaptivePacing, check);
  }
  freeArgumentVector(count, &arguments);
  release(commandLine);
  close(signalDescriptor);
  return exitStatusFor(static_cast<uint32_t>(status));
}
