/*
 * Lays out the client roster as an aligned UTF-8 table in one exactly sized block. It makes every
 * cell twice: the first pass finds the column widths and the total size, the second writes the
 * cells with their padding. Both passes must see the same roster, since the second does no bounds
 * checks of its own. The address rewriting used for the table's address column is also offered to
 * other callers.
 */
#include "console/clients_report.h"

#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/session_events.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
#include "support/utf8_codec.h"
#include "ui/client_columns.h"
#include "ui/client_roster.h"
#include "ui/texts.h"

namespace brantis {

namespace {

// Room for the longest cell: a numeric IPv6 host with its scope and a port.
constexpr uint32_t CellCapacity = 1100;
// A UTF-16 unit becomes at most three UTF-8 bytes.
constexpr int32_t CellBytes = CellCapacity * 3 + 1;
constexpr uint32_t ColumnGap = 2;

// Several kilobytes, so newClientsReport allocates one and reuses it for every cell. Bytes and
// characters are kept apart because memory is counted in the one and alignment in the other.
struct Cell {
  char bytes[CellBytes];
  uint32_t length;  // bytes
  uint32_t width;   // characters
};

// Row -1 is the header. The cell's text as the list shows it, and "-" when empty.
void makeCell(const ClientRoster& roster, int32_t row, uint32_t column, Cell& cell) {
  char16_t text[CellCapacity];
  if (row < 0) {
    wideCopy(text, CellCapacity, lookupText(clientColumnHeaderId(column)));
  } else {
    formatClientCell(roster.row(static_cast<uint32_t>(row)), column, text, CellCapacity);
    if (column == ColumnIp) {
      writeEventAddressForm(text, CellCapacity);
    }
  }
  // Trailing spaces of the state texts would only widen the column.
  size_t length = wideLength(text);
  while (length > 0 && text[length - 1] == u' ') {
    text[--length] = 0;
  }
  if (length == 0) {
    text[0] = u'-';
    text[1] = 0;
  }
  // With length -1 the terminator is encoded and counted too, hence the 1 taken off. A failed
  // encoding leaves an empty cell.
  const int32_t written = encodeUtf8(cell.bytes, CellBytes, text, -1);
  cell.length = written > 0 ? static_cast<uint32_t>(written - 1) : 0;
  cell.bytes[cell.length] = 0;
  cell.width = 0;
  for (uint32_t index = 0; index < cell.length; ++index) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two bytes C3
    // A9 and has width 1.
    if ((static_cast<unsigned char>(cell.bytes[index]) & 0xC0) != 0x80) {
      ++cell.width;
    }
  }
}

char* appendSpaces(char* out, uint32_t count) {
  for (uint32_t index = 0; index < count; ++index) {
    *out++ = ' ';
  }
  return out;
}

}  // namespace

// Works on a narrow copy and touches the text only at the end, so each early return leaves it as
// it was.
void writeEventAddressForm(char16_t* text, uint32_t capacity) {
  char host[CellCapacity];
  uint32_t length = 0;
  for (; text[length] != 0 && length + 1 < CellCapacity; ++length) {
    if (text[length] >= 0x80) {
      return;
    }
    host[length] = static_cast<char>(text[length]);
  }
  host[length] = 0;
  char* slash = std::strrchr(host, '/');
  if (slash == nullptr) {
    return;
  }
  *slash = 0;
  addrinfo hints{};
  // Numeric only: without these flags a text that is no address could start a name lookup and hold
  // up the caller.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, slash + 1, &hints, &found) != 0) {
    return;
  }
  sockaddr_storage address{};
  // Copied out so that the resolver's list can be freed before the address is formatted.
  if (found->ai_addrlen <= sizeof address) {
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  }
  freeaddrinfo(found);
  char form[EventAddressCapacity];
  formatEventAddress(address, form);
  if (form[0] == 0) {
    return;
  }
  uint32_t index = 0;
  for (; form[index] != 0 && index + 1 < capacity; ++index) {
    text[index] = static_cast<char16_t>(form[index]);
  }
  text[index] = 0;
}

char* newClientsReport(const ClientRoster& roster, size_t* length) {
  *length = 0;
  auto* cell = static_cast<Cell*>(allocate(sizeof(Cell)));
  if (cell == nullptr) {
    return nullptr;
  }
  // First pass: the column widths and the bytes the table needs.
  const auto rows = static_cast<int32_t>(roster.count());
  uint32_t widths[ClientColumnCount] = {};
  size_t cellBytes = 0;
  size_t paddedWidths = 0;
  for (int32_t row = -1; row < rows; ++row) {
    for (uint32_t column = 0; column < ClientColumnCount; ++column) {
      makeCell(roster, row, column, *cell);
      cellBytes += cell->length;
      // The last column gets no padding, so its widths stay out of the sum that is subtracted
      // below.
      if (column + 1 < ClientColumnCount) {
        paddedWidths += cell->width;
      }
      if (cell->width > widths[column]) {
        widths[column] = cell->width;
      }
    }
  }
  size_t lineWidth = 1;  // the line feed
  for (uint32_t column = 0; column + 1 < ClientColumnCount; ++column) {
    lineWidth += widths[column] + ColumnGap;
  }
  char summary[48];
  const int summaryLength =
      snprintf(summary, sizeof summary, "%u client%s\n", static_cast<unsigned>(rows), rows == 1 ? "" : "s");
  const size_t lines = static_cast<size_t>(rows) + 1;
  // Each line is first charged the full padded width, then the characters its cells really fill
  // are taken off. With two columns, first cells "ab" and "abcd" and last cells "x" and "y": 8
  // cell bytes + 2 lines * (1 + 4 + 2) - 6 = 16, which is two lines of 8 bytes, before the
  // summary.
  const size_t total = cellBytes + lines * lineWidth - paddedWidths + static_cast<size_t>(summaryLength);

  auto* text = static_cast<char*>(allocate(total + 1));
  if (text == nullptr) {
    release(cell);
    return nullptr;
  }
  char* out = text;
  for (int32_t row = -1; row < rows; ++row) {
    for (uint32_t column = 0; column < ClientColumnCount; ++column) {
      makeCell(roster, row, column, *cell);
      std::memcpy(out, cell->bytes, cell->length);
      out += cell->length;
      if (column + 1 < ClientColumnCount) {
        // Cannot go below zero: the first pass made the width the largest of this column's cells.
        out = appendSpaces(out, widths[column] - cell->width + ColumnGap);
      }
    }
    *out++ = '\n';
  }
  std::memcpy(out, summary, static_cast<size_t>(summaryLength));
  out += summaryLength;
  *out = 0;
  release(cell);
  *length = static_cast<size_t>(out - text);
  return text;
}

}  // namespace brantis
