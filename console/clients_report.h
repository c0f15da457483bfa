// The reply to the `clients` command: the client list's columns as an aligned text table,
// one line per client, ending with a count line. Addresses read as in the JSON events
// ("192.0.2.5:51000"), not as the log's "host/port". Client-supplied texts are shown as the
// window's list shows them, so that a client cannot put line breaks, terminal controls or
// marks that reorder the line into the server's output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantis {

class ClientRoster;

// The whole reply in UTF-8 (every line ending in "\n"), a new block for release(); null when
// memory ran out. Columns are separated by two spaces; an empty cell shows "-".
char* newClientsReport(const ClientRoster& roster, size_t* length);

// Rewrites the list's "host/port" in place as the events write an address ("192.0.2.5:51000",
// "[2001:db8::1]:51000", a mapped IPv4 address as IPv4); a text that does not read as a
// numeric address stays as it is. capacity counts units, the terminator included.
void writeEventAddressForm(char16_t* text, uint32_t capacity);

}  // namespace brantis
