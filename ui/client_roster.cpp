#include "ui/client_roster.h"

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "server/log.h"
#include "support/printable_text.h"
#include "ui/client_columns.h"
#include "ui/texts.h"

namespace brantis {

namespace {

void freeRow(ClientRow& row) {
  release(row.address);
  release(row.program);
  row.address = nullptr;
  row.program = nullptr;
}

// Which cells an event refreshes.
bool refreshesStatus(uint32_t code) {
  // ClientReportedBusy is not in this list: it updates the waits count and leaves the status text
  // as it was.
  return code == ClientAdded || code == ClientBecameReady || code == RecastCounted ||
         code == ClientReportedNotBusy || code == ClientStateChanged;
}

bool refreshesInformation(uint32_t code) {
  return code == ClientBecameReady || code == RecastCounted || code == ClientStateChanged;
}

// Digits come out lowest first and are then copied in reverse; ten places hold the largest value,
// 4294967295. A short buffer keeps the leading digits: 407 with capacity 3 becomes "40". Capacity
// must be at least 1 for the terminator.
void writeDecimal(char16_t* buffer, uint32_t capacity, uint32_t value) {
  char16_t digits[10];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  uint32_t written = 0;
  while (count > 0 && written + 1 < capacity) {
    buffer[written++] = digits[--count];
  }
  buffer[written] = 0;
}

}  // namespace

ClientRoster::~ClientRoster() { clear(); }

void ClientRoster::clear() {
  for (uint32_t index = 0; index < rows_.count(); ++index) {
    freeRow(rows_[index]);
  }
  rows_.clear();
}

int32_t ClientRoster::find(uint64_t clientId) const {
  for (uint32_t index = 0; index < rows_.count(); ++index) {
    if (rows_[index].clientId == clientId) {
      return static_cast<int32_t>(index);
    }
  }
  return -1;
}

bool ClientRoster::apply(uint32_t code, const ClientSnapshot& snapshot) {
  ClientRow* row = nullptr;
  if (code == ClientAdded) {
    // The zeroed row starts with empty state cells and hidden counters. Of the state cells, this
    // event fills only the status.
    row = rows_.appendZeroed();
    if (row == nullptr) {
      return false;
    }
    row->clientId = snapshot.clientId;
    // An address that cannot be converted leaves the cell empty; the row still comes.
    row->address = addressToText(snapshot.peerAddress);
  } else {
    const int32_t index = find(snapshot.clientId);
    if (index < 0) {
      return true;
    }
    row = &rows_[static_cast<uint32_t>(index)];
  }

  if (code == ClientRemoved) {
    freeRow(*row);
    // The strings are freed first, while the pointer still refers to this row. After the removal
    // it must not be used.
    rows_.removeAt(static_cast<uint32_t>(row - rows_.items()));
    return true;
  }

  bool complete = true;
  if (code == ClientBecameReady) {
    row->operationText = operationTextId(snapshot.flags);
    char16_t* program = duplicateString(snapshot.program);
    // When the copy fails, the old program is still released and the cell becomes empty. The other
    // cells are refreshed all the same, and only the return value tells of the loss.
    complete = program != nullptr;
    release(row->program);
    row->program = program;
  }
  if (refreshesStatus(code)) {
    row->statusText = statusTextId(snapshot.flags);
  }
  if (refreshesInformation(code)) {
    row->informationText = informationTextId(snapshot.flags);
  }
  if (code == RecastCounted) {
    row->lost = snapshot.lostCount;
    row->lostShown = true;
  } else if (code == ClientReportedBusy) {
    row->waits = snapshot.waitCount;
    row->waitsShown = true;
  }
  return complete;
}

void formatClientCell(const ClientRow& row, uint32_t column, char16_t* buffer, uint32_t capacity) {
  if (capacity == 0) {
    return;
  }
  buffer[0] = 0;
  switch (column) {
    case ColumnIp:
      wideCopy(buffer, capacity, row.address);
      break;
    case ColumnStatus:
      wideCopy(buffer, capacity, lookupText(row.statusText));
      break;
    case ColumnInformation:
      wideCopy(buffer, capacity, lookupText(row.informationText));
      break;
    case ColumnProgram:
      wideCopy(buffer, capacity, row.program);
      replaceHiddenControls(buffer);
      break;
    case ColumnOperation:
      wideCopy(buffer, capacity, lookupText(row.operationText));
      break;
    case ColumnWaits:
      if (row.waitsShown) {
        writeDecimal(buffer, capacity, row.waits);
      }
      break;
    case ColumnLost:
      if (row.lostShown) {
        writeDecimal(buffer, capacity, row.lost);
      }
      break;
    default:
      break;
  }
}

}  // namespace brantis
