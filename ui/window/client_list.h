// The client list of the main window: one row per connected client with its address,
// state, information, program, operation and counters, kept from the client events that
// the window's server queues. Sorts by any column as text, ignoring the case of ASCII
// letters, with the header's arrow; a second click on the same column turns the order over.
// Rows that arrive after a sort go at the end.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/server_reports.h"
#include "ui/client_roster.h"
#include "ui/window/gui_server.h"

namespace brantis {

class ClientList : public QTreeWidget {
  Q_OBJECT

 public:
  // Low 16 bits: the sort column; bit 16: descending. NoSort: no column, ascending.
  static constexpr uint32_t NoSort = 0xFFFF;
  static constexpr uint32_t DescendingBit = 0x10000;
  // How much of a cell the comparison reads.
  static constexpr int ComparedLength = 255;

  // The client events come from the server's queue; the server outlives the list.
  ClientList(GuiServer& server, QWidget* parent);
  ~ClientList() override;

  // Applies the client events queued so far, oldest first, to the rows' state; the rows
  // that changed are redrawn at most RefreshIntervalMs apart, each once with its latest
  // state, however many events came. Window thread only.
  void applyClientEvents();
  static constexpr int RefreshIntervalMs = 100;

  // The header click: sorts by the column, or turns the order over for the same column.
  void sortOnColumn(int column);
  uint32_t sortState() const { return sortState_; }

  // The client id of the selected row; 0 when no row is selected.
  uint64_t selectedClientId() const;

  // From the start of a multicast until the next one (or a new session), a client that took
  // part (was ready) keeps its row when it leaves: "Done" when it left after a completed
  // multicast, "Failed" when it left during one or after one that failed. The rows of an
  // earlier multicast go when the next one starts.
  void beginMulticast();
  void endMulticast(bool completed);
  void clearFinishedRows();
  // Removes the selected row when it is a finished client's; false otherwise.
  bool dropSelectedFinishedRow();
  static constexpr const char16_t* DoneText = u"Done";
  static constexpr const char16_t* FailedText = u"Failed";

 private:
  void scheduleRefresh();
  void refreshChangedRows();
  void refreshRow(uint64_t clientId);
  bool isTakingPart(uint64_t clientId) const;
  QTreeWidgetItem* itemOf(uint64_t clientId) const;
  void sortRows();

  GuiServer& server_;
  ClientRoster roster_;
  uint32_t sortState_ = NoSort;
  // The clients whose rows changed since the last refresh, in the order they first changed
  // (new rows are added in the order the clients came).
  std::vector<uint64_t> changed_;
  std::unordered_set<uint64_t> changedSet_;
  QTimer refreshTimer_;
  QElapsedTimer sinceRefresh_;
  // Clients that were ready during the multicast, and those of them that left since, with
  // whether it had completed for them.
  std::unordered_set<uint64_t> participants_;
  std::unordered_map<uint64_t, bool> departed_;
  bool inMulticast_ = false;
  bool lastCompleted_ = false;
};

}  // namespace brantis
