// What a finished multicast's roll says of its ready clients: how many took part, stayed to
// the end or left before it, and the first departures with where the stream was. Front-ends
// copy it from the server and show it.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "server/client_slot.h"

namespace brantis {

// The most departures a roll call describes; the others are only counted.
constexpr uint32_t DeparturesNamed = 10;

struct Departure {
  sockaddr_storage address;
  char program[ProgramCapacity];  // as the client gave it, in the automatic code page
  uint32_t percent;               // the stream's position then, in whole percent of the image
};

// A finished multicast's clients. stayed and departed add up to ready.
struct RollCall {
  uint32_t ready = 0;     // ready clients that took part
  uint32_t stayed = 0;    // ready and connected when Multicast finished was queued to them
  uint32_t departed = 0;  // ready clients that left or were dropped before that
  uint32_t named = 0;     // departures described below, in the order they were noticed
  Departure departures[DeparturesNamed]{};
};

}  // namespace brantis
