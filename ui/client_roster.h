// The rows of the client list, kept from client events by the list's rules: event 1 adds a
// row, 2 removes it, and the others refresh the cells they carry. Window-free, so the window
// and the headless server's `clients` table show the same cells for the same events.
// Used by one thread only (the front-end's own thread that drains the event queue).
#pragma once

#include <cstdint>

#include "server/server_reports.h"
#include "support/grow_array.h"

namespace brantis {

struct ClientRow {
  uint64_t clientId;
  char16_t* address;  // owned; "host/port", null when the address could not be converted
  char16_t* program;  // owned; null until the client became ready
  // Text ids of the state cells; 0 leaves the cell empty.
  uint32_t statusText;
  uint32_t informationText;
  uint32_t operationText;
  uint32_t waits;
  uint32_t lost;
  bool waitsShown;
  bool lostShown;
};

class ClientRoster {
 public:
  ClientRoster() = default;
  ~ClientRoster();
  ClientRoster(const ClientRoster&) = delete;
  ClientRoster& operator=(const ClientRoster&) = delete;

  // Applies one event to the row of the snapshot's client. An event for a client without a
  // row changes nothing. False only when memory ran out; that one event is then lost.
  bool apply(uint32_t code, const ClientSnapshot& snapshot);

  uint32_t count() const { return rows_.count(); }
  const ClientRow& row(uint32_t index) const { return rows_[index]; }
  // Index of the client's row, or -1.
  int32_t find(uint64_t clientId) const;

  void clear();

 private:
  GrowArray<ClientRow> rows_{32};
};

// The text a cell shows, written into the buffer (always terminated, cut when it does not
// fit; capacity at least 1). Empty for an empty cell or a column outside the list. The
// client's own text is shown with its hidden controls as "?" (support/printable_text.h); the
// row keeps it exact.
void formatClientCell(const ClientRow& row, uint32_t column, char16_t* buffer, uint32_t capacity);

}  // namespace brantis
