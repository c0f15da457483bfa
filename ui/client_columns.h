// How the client list reads a client's state word: the Status, Information and Operation
// columns each show the text of the first rule that matches. Shared by the window's list and
// the headless server's `clients` table, so both show a client the same way.
#pragma once

#include <cstdint>

namespace brantis {

enum ClientColumn : uint32_t {
  ColumnIp = 0,
  ColumnStatus = 1,
  ColumnInformation = 2,
  ColumnProgram = 3,
  ColumnOperation = 4,
  ColumnWaits = 5,
  ColumnLost = 6,
};

constexpr uint32_t ClientColumnCount = 7;

// Header text id of a column (105 to 111), 0 for a column outside the list.
uint32_t clientColumnHeaderId(uint32_t column);

// Text ids by the first-match rules; informationTextId gives 0 when nothing is pending (the
// cell stays empty).
uint32_t statusTextId(uint32_t flags);
uint32_t informationTextId(uint32_t flags);
uint32_t operationTextId(uint32_t flags);

}  // namespace brantis
