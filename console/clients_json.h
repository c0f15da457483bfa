// The reply to `clients --json`: the client list as one JSON object on one line, for scripts:
// each client's address as "192.0.2.5:51000" ("[2001:db8::1]:51000"), the texts of its state
// cells as the table shows them, its program and its waits and losses.
#pragma once

#include <cstddef>

namespace brantis {

class ClientRoster;

// The whole reply with its line end, a new block for release(); null when memory ran out.
char* newClientsJson(const ClientRoster& roster, size_t* length);

}  // namespace brantis
