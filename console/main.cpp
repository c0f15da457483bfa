// brantis-server: the session server without a window. The window program's ten positional
// arguments and long options, mixable; log lines on standard output; operator commands on
// standard input and on the control socket, if one is named.

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "console/check_command.h"
#include "console/console_loop.h"
#include "console/console_server.h"
#include "console/control_socket.h"
#include "console/events_file.h"
#include "console/expected_digest.h"
#include "console/journal_stream.h"
#include "console/output_writer.h"
#include "console/pending_signal.h"
#include "console/server_options.h"
#include "console/server_usage.h"
#include "console/service_notify.h"
#include "server/log.h"
#include "ui/command_runner.h"
#include "ui/startup_config.h"
#include "ui/texts.h"

namespace brantis {

namespace {

int serve(ServerSettings& settings, int signalDescriptor, int hangUpDescriptor) {
  const StartupArguments startup = settings.startup();
  if (startup.fileName == nullptr || startup.fileName[0] == 0) {
    settings.wipePassword();
    fputs("brantis-server: no image file name was given\n", stderr);
    printUsage(stderr);
    return ExitNoImageName;
  }
  if (settings.check) {
    const int checked = runStartCheck(startup, settings, stdout);
    settings.wipePassword();
    return checked;
  }

  installTextLookup(lookupText);
  OutputWriter output;
  // With the events on standard output, the log and the replies go to standard error.
  const char* eventsPath = settings.eventsPath;
  const bool eventsToStandardOutput = eventsPath != nullptr && strcmp(eventsPath, "-") == 0;
  if (!output.start(eventsToStandardOutput ? STDERR_FILENO : STDOUT_FILENO)) {
    settings.wipePassword();
    fputs("brantis-server: the output thread could not be started; check the process limits (ulimit -u)\n",
          stderr);
    return static_cast<int>(ExitNoFrontEnd);
  }

  int status = 0;
  // Outlives the event stream, whose writer takes a SIGHUP before each event.
  EventsFileReopen eventsReopen;
  eventsReopen.hangUpDescriptor = hangUpDescriptor;
  // Under a service manager (Type=notify) the events also tell it when the session serves,
  // how the multicast goes and when the server stops; the state outlives the stream.
  ServiceNotifyState notifyState;
  // Outlives the loop that serves it.
  ControlSocket control;
  ConsoleLoop loop(output);
  ConsoleServer* server = nullptr;
  if (!loop.open()) {
    fputs("brantis-server: no event descriptor could be created; check the open-file limit (ulimit -n)\n",
          stderr);
    status = static_cast<int>(ExitNoFrontEnd);
  } else if (getenv("NOTIFY_SOCKET") != nullptr && !loop.events().addSink(notifyService, &notifyState)) {
    fputs(
        "brantis-server: the service manager cannot be told how the server does: no thread could be "
        "started\n",
        stderr);
    status = static_cast<int>(ExitNoFrontEnd);
  } else {
    server = new (std::nothrow) ConsoleServer(loop);
    SessionSettings options;
    options.given = SettingsAdaptivePacing | SettingsManifest | SettingsStateFolder;
    options.adaptivePacing = settings.adaptivePacing;
    options.manifest = settings.manifest;
    options.stateFolder = settings.stateFolder;
    status = server == nullptr || !server->created()
                 ? static_cast<int>(ExitOutOfMemory)
                 : static_cast<int>(configureServer(*server, startup, options));
    // The events file is opened once the image's name is known, so that none of its files
    // becomes the events file; nothing is emitted before the server starts.
    if (status == 0 && eventsPath != nullptr) {
      EventsFileOptions eventsOptions;
      eventsOptions.server = server;
      eventsOptions.stopDescriptor = signalDescriptor;
      eventsOptions.reopen = &eventsReopen;
      status = openEventsFile(loop.events(), eventsPath, eventsOptions);
    }
  }
  // The server keeps its own copy of the password; the settings' copy goes now.
  settings.wipePassword();
  // Before anything serves: a wrong image reaches no client, and the service manager is never
  // told that the session is ready.
  bool stopped = false;
  if (status == 0 && settings.expectedDigest[0] != 0) {
    // The event stream emits nothing before the server starts: the notify state is this
    // thread's until then.
    const StartWatch watch{signalDescriptor, &notifyState};
    status = refuseUnexpectedImage(*server, settings.expectedDigest, watch, &stopped);
  }

  if (status == 0 && !stopped && settings.controlSocket != nullptr) {
    // Made before the server starts, so that it is there once the service manager hears
    // that the session serves.
    char message[512];
    if (control.open(settings.controlSocket, settings.controlGroup, message, sizeof message)) {
      loop.attachControl(&control);
    } else {
      fprintf(stderr, "brantis-server: %s\n", message);
      status = ExitStartRefused;
    }
  }
  if (status == 0 && !stopped) {
    loop.attach(*server);
    // The server starts at once, as the window starts it when it is first shown.
    if (!runCommand(*server, StartServer)) {
      const char* text = "start: no worker thread could be started; give the start command again\n";
      output.write(text, strlen(text));
    }
    status = loop.run(STDIN_FILENO, signalDescriptor);
    control.close();
  } else if (status == static_cast<int>(ExitOutOfMemory)) {
    fputs("brantis-server: out of memory while configuring the server\n", stderr);
  }

  waitForCommands();
  // Shuts the server down and applies the client events it left: nothing posts or logs after.
  delete server;
  loop.sessionEvents().serverStopped(exitStatusFor(static_cast<uint32_t>(status)));
  loop.events().stop();
  output.stop();
  return status;
}

}  // namespace

}  // namespace brantis

int main(int argc, char** argv) {
  using namespace brantis;
  prefixStandardErrorForJournal();
  // A reader of standard output that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are blocked in every thread (the mask is inherited) and read by the
  // console loop, which stops the multicast and the server before the program exits.
  const int signalDescriptor = watchSignals({SIGINT, SIGTERM});
  // SIGHUP never ends the server, also a terminal's hang-up: blocked in every thread too, it is
  // taken by the events' writer, which opens the events file anew (a log rotation renamed it).
  const int hangUpDescriptor = watchSignals({SIGHUP});
  if (signalDescriptor < 0 || hangUpDescriptor < 0) {
    fputs(
        "brantis-server: SIGINT, SIGTERM and SIGHUP cannot be watched (signalfd failed); check the open-file "
        "limit\n",
        stderr);
    return static_cast<int>(ExitNoFrontEnd);
  }

  ServerOptions options;
  const ServerAction action = parseServerOptions(argc, argv, getenv(PasswordEnvironmentVariable), options);
  // The value is wiped; the emptied variable goes too, so that nothing started from here sees it.
  unsetenv(PasswordEnvironmentVariable);
  if (options.warning[0] != 0) {
    fprintf(stderr, "brantis-server: warning: %s\n", options.warning);
  }
  int status = 0;
  if (action == ServerAction::Refuse) {
    fprintf(stderr, "brantis-server: %s\n", options.message);
    if (options.exitStatus == ExitUsageError) {
      fputs("Try brantis-server --help for more information.\n", stderr);
    }
    status = options.exitStatus;
  } else if (action == ServerAction::ShowUsage) {
    printUsage(stdout);
  } else if (action == ServerAction::ShowHelp) {
    printHelp(stdout);
  } else if (action == ServerAction::ShowVersion) {
    printVersion(stdout);
  } else {
    status = serve(options.settings, signalDescriptor, hangUpDescriptor);
  }
  close(hangUpDescriptor);
  close(signalDescriptor);
  return exitStatusFor(static_cast<uint32_t>(status));
}
