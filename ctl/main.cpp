// brantisctl: gives one operator command to a running brantis-server through its control
// socket, named by its path or by the room whose service made it, and prints the reply.

#include <cstdio>
#include <cstring>

#include "ctl/control_request.h"
#include "ctl/control_target.h"

namespace {

// Differs from every ControlOutcome value, so a script can tell a bad command line from a failed
// exchange.
constexpr int ExitUsage = 64;

// The exit statuses and the 10 s repeat ControlOutcome, ExitUsage and ControlRequestLimitMs by
// hand, so a change there needs one here.
constexpr const char* HelpText =
    "usage: brantisctl SOCKET-OR-ROOM COMMAND [ARGS]\n"
    "\n"
    "Gives COMMAND to the brantis-server whose control socket is SOCKET (a path, with a /) or\n"
    "that serves ROOM as the service brantis-server@ROOM (its socket: /run/brantis/ROOM/control),\n"
    "and prints the reply, as the server's standard input would have it:\n"
    "  status          the server's state as one JSON object\n"
    "  clients         the client list as a table; clients --json: as one JSON object\n"
    "  start, stop     start or stop the server\n"
    "  multicast       start the multicast; stop-multicast stops it\n"
    "  pause, resume   hold and go on with the multicast\n"
    "  quit            stop the multicast and the server, and end the program\n"
    "\n"
    "      --version   print the version\n"
    "  -h, --help      print this help\n"
    "\n"
    "Exit status: 0 the server answered; 1 the command refused (its reason on standard error);\n"
    "64 usage error; 69 no such socket, or no server answers on it; 71 no socket could be made;\n"
    "75 no reply within 10 s, or the server is busy; 77 this user may not use the socket.\n";

int usageError(const char* problem) {
  fprintf(stderr, "brantisctl: %s\nTry brantisctl --help for more information.\n", problem);
  return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brantis;
  // An option counts only as the sole argument: brantisctl --help status goes on to the check for
  // a leading dash and is a usage error.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(HelpText, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    fputs("brantisctl " BRANTIS_VERSION "\n", stdout);
    return 0;
  }
  if (argc < 3) {
    return usageError("a socket or room and a command are needed");
  }
  // A dash is allowed in a room's name, so controlSocketPath would take -x for a room; a path that
  // begins with a dash can be given as ./-x/control.
  if (argv[1][0] == '-') {
    return usageError("the first word is the socket or the room; the options are --help and --version alone");
  }
  // Both checks set this whenever they return false, so usageError never gets the null.
  const char* problem = nullptr;
  char path[ControlPathCapacity];
  if (!controlSocketPath(argv[1], path, &problem)) {
    return usageError(problem);
  }
  char line[ControlLineCapacity];
  size_t length = 0;
  // Words after the first are not searched for options, so clients --json reaches the server
  // whole, as one line.
  if (!controlCommandLine(argv + 2, static_cast<size_t>(argc - 2), line, &length, &problem)) {
    return usageError(problem);
  }
  return requestControl(path, line, length, ControlRequestLimitMs, stdout, stderr);
}
