// What brantisctl talks to and what it says: the control socket a path or a room names (a
// room's is the one its service makes in its runtime folder), and the command line its words
// make.
#pragma once

#include <cstddef>

namespace brantis {

// The runtime folder of the service brantis-server@ROOM holds its control socket here.
constexpr const char* RoomSocketFolder = "/run/brantis";
constexpr const char* RoomSocketName = "control";

constexpr size_t ControlPathCapacity = 108;  // a Unix socket's path, with its terminator
// The command with its line end (at most the 1024 bytes the server takes) and a terminator.
constexpr size_t ControlLineCapacity = 1025;

// A word with a '/' is the socket's path; any other is a room, whose socket is
// /run/brantis/ROOM/control. A room's name is letters, digits and ".-_@", not beginning with
// '.'. False with *problem saying why when the word names neither, or the path is too long.
bool controlSocketPath(const char* word, char (&path)[ControlPathCapacity], const char** problem);

// The words joined by single spaces, with the line end. False with *problem saying why when a
// word holds a control character or the line is too long for the server.
bool controlCommandLine(const char* const* words, size_t count, char (&line)[ControlLineCapacity],
                        size_t* length, const char** problem);

}  // namespace brantis
