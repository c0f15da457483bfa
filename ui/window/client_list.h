// The client list of the main window: one row per connected client with its address,
// state, information, program, operation and counters, kept from the client events that
// the server's threads queue. Sorts by any column as text, ignoring the case of ASCII
// letters, with the header's arrow; a second click on the same column turns the order over.
// Rows that arrive after a sort go at the end.
#pragma once

#include <QTreeWidget>
#include <cstdint>

#include "server/client_events.h"
#include "ui/client_roster.h"

namespace brantis {

class ClientList : public QTreeWidget {
  Q_OBJECT

 public:
  // Low 16 bits: the sort column; bit 16: descending. NoSort: no column, ascending.
  static constexpr uint32_t NoSort = 0xFFFF;
  static constexpr uint32_t DescendingBit = 0x10000;
  // How much of a cell the comparison reads.
  static constexpr int ComparedLength = 255;

  explicit ClientList(QWidget* parent);
  ~ClientList() override;

  // Applies the client events queued so far, oldest first. Window thread only.
  void applyClientEvents();

  // The header click: sorts by the column, or turns the order over for the same column.
  void sortOnColumn(int column);
  uint32_t sortState() const { return sortState_; }

  // The client id of the selected row; 0 when no row is selected.
  uint64_t selectedClientId() const;

 private:
  void applyEvent(const ClientSnapshot& snapshot);
  QTreeWidgetItem* itemOf(uint64_t clientId) const;
  void sortRows();

  ClientRoster roster_;
  uint32_t sortState_ = NoSort;
};

}  // namespace brantis
