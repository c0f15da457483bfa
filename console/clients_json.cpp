/*
 * Turns each row of the client roster into a JSON object and has newJsonLine write the whole reply
 * as one line. Cell texts come from the formatter the text table uses, lose their padding and
 * become UTF-8; the address takes its own path through writeEventAddressForm. Running out of
 * memory on the way ends in a null result, not an exception.
 */
#include "console/clients_json.h"

#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "console/clients_report.h"
#include "platform/wide_string.h"
#include "support/json_line.h"
#include "support/utf8_codec.h"
#include "ui/client_columns.h"
#include "ui/client_roster.h"

namespace brantis {

namespace {

using nlohmann::json;

// Room for the longest cell: a numeric IPv6 host with its scope and a port.
constexpr uint32_t CellCapacity = 1100;

// Measures first, then encodes into a string of that size; a measured or written length of 0 or
// less gives an empty string.
std::string utf8Of(const char16_t* text, size_t length) {
  std::string bytes;
  const auto units = static_cast<int32_t>(length);
  const int32_t needed = utf8LengthOfUtf16(text, units);
  if (needed > 0) {
    bytes.resize(static_cast<size_t>(needed));
    const int32_t written = encodeUtf8(bytes.data(), needed, text, units);
    bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
  }
  return bytes;
}

// The list's address as the table and the events write it; empty when it is not known.
std::string addressOf(const ClientRow& row) {
  if (row.address == nullptr) {
    return std::string();
  }
  // A copy, because writeEventAddressForm rewrites its text in place and the row is const. The
  // loop leaves one unit for the terminator.
  char16_t text[CellCapacity];
  size_t length = 0;
  for (; row.address[length] != 0 && length + 1 < CellCapacity; ++length) {
    text[length] = row.address[length];
  }
  text[length] = 0;
  writeEventAddressForm(text, CellCapacity);
  return utf8Of(text, wideLength(text));
}

// An empty cell stays an empty string here, where the table would show "-".
std::string cellOf(const ClientRow& row, uint32_t column) {
  char16_t text[CellCapacity];
  formatClientCell(row, column, text, CellCapacity);
  size_t length = wideLength(text);
  // The state texts end in spaces that only pad the list's columns.
  while (length > 0 && text[length - 1] == u' ') {
    --length;
  }
  return utf8Of(text, length);
}

// A count the list does not show becomes null, so that a script can tell it from a real 0.
json countOf(bool shown, uint32_t value) { return shown ? json(value) : json(nullptr); }

}  // namespace

char* newClientsJson(const ClientRoster& roster, size_t* length) {
  *length = 0;
  // The strings and JSON containers report exhausted memory by throwing, while the callers expect
  // null.
  try {
    json clients = json::array();
    for (uint32_t index = 0; index < roster.count(); ++index) {
      const ClientRow& row = roster.row(index);
      clients.push_back(json{{"address", addressOf(row)},
                             {"status", cellOf(row, ColumnStatus)},
                             {"information", cellOf(row, ColumnInformation)},
                             {"program", cellOf(row, ColumnProgram)},
                             {"operation", cellOf(row, ColumnOperation)},
                             {"waits", countOf(row.waitsShown, row.waits)},
                             {"lost", countOf(row.lostShown, row.lost)}});
    }
    const json reply{{"clients", std::move(clients)}, {"count", roster.count()}};
    return newJsonLine(reply, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace brantis
