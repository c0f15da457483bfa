// The window half of start-up and shut-down: it reads the command line, answers a usage
// request with a message box, creates and configures the one server, shows the main window,
// runs the event loop until the window closes, and then stops everything and returns the
// exit status (0, 2 when memory ran out while configuring, 71 when no window can be shown).
#pragma once

namespace brantis {

int runWindowProgram(int argc, char** argv);

}  // namespace brantis
