// brantis: the operator's window. The ten positional arguments configure the session; with
// an image file name the server starts as soon as the window shows.
#include "ui/window/window_program.h"

int main(int argc, char** argv) { return brantis::runWindowProgram(argc, argv); }
