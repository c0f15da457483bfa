#include "ui/window/client_list.h"

#include <QHeaderView>
#include <QMetaObject>
#include <algorithm>
#include <vector>

#include "platform/wide_string.h"
#include "server/client_event_queue.h"
#include "ui/client_columns.h"
#include "ui/texts.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

constexpr int ClientIdRole = Qt::UserRole;
// Set on the row of a client that took part in the multicast and has left.
constexpr int FinishedRole = Qt::UserRole + 1;
constexpr int ColumnWidths[ClientColumnCount] = {175, 50, 150, 150, 60, 50, 50};
constexpr uint32_t CellCapacity = 256;
// Room beside a cell's text for the view's own padding.
constexpr int StatusMargin = 12;
// Events applied in one go; more wait for a queued call, so a flood of events cannot keep
// the window from painting. Applying one touches only the roster: it is cheap.
constexpr int EventsPerCall = 4096;

uint64_t clientIdOf(const QTreeWidgetItem* item) {
  return item == nullptr ? 0 : item->data(0, ClientIdRole).toULongLong();
}

}  // namespace

ClientList::ClientList(GuiServer& server, QWidget* parent) : QTreeWidget(parent), server_(server) {
  setColumnCount(static_cast<int>(ClientColumnCount));
  QStringList headers;
  for (uint32_t column = 0; column < ClientColumnCount; ++column) {
    headers << textOf(clientColumnHeaderId(column));
  }
  setHeaderLabels(headers);
  for (uint32_t column = 0; column < ClientColumnCount; ++column) {
    setColumnWidth(static_cast<int>(column), ColumnWidths[column]);
  }
  // A state is never cut: the column is at least as wide as its longest text in this font.
  int statusWidth = ColumnWidths[ColumnStatus];
  for (uint32_t id : {TextOffline, TextBusy, TextReady, TextConnected}) {
    statusWidth = std::max(statusWidth, fontMetrics().horizontalAdvance(textOf(id)) + StatusMargin);
  }
  setColumnWidth(ColumnStatus, statusWidth);
  // The view's own sorting stays off (rows keep their places until a header is clicked); it
  // also sets the header's click and arrow states, so those come after it.
  setSortingEnabled(false);
  // The last column takes what room is left, as the window grows.
  header()->setStretchLastSection(true);
  header()->setSectionsMovable(false);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(false);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(header(), &QHeaderView::sectionClicked, this, &ClientList::sortOnColumn);
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &ClientList::refreshChangedRows);
}

ClientList::~ClientList() = default;

QTreeWidgetItem* ClientList::itemOf(uint64_t clientId) const {
  for (int row = 0; row < topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (clientIdOf(item) == clientId) {
      return item;
    }
  }
  return nullptr;
}

uint64_t ClientList::selectedClientId() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? 0 : clientIdOf(selected.first());
}

void ClientList::applyClientEvents() {
  for (int applied = 0; applied < EventsPerCall; ++applied) {
    ClientSnapshot* snapshot = server_.takeClientEvent();
    if (snapshot == nullptr) {
      scheduleRefresh();
      return;
    }
    if (snapshot->code == ClientRemoved && participants_.count(snapshot->clientId) != 0) {
      departed_[snapshot->clientId] = !inMulticast_ && lastCompleted_;
    }
    // The roster keeps the cells by the list's rules; the row shows what the roster holds.
    roster_.apply(snapshot->code, *snapshot);
    if (inMulticast_ && isTakingPart(snapshot->clientId)) {
      participants_.insert(snapshot->clientId);
    }
    if (changedSet_.insert(snapshot->clientId).second) {
      changed_.push_back(snapshot->clientId);
    }
    freeClientSnapshot(snapshot);
  }
  scheduleRefresh();
  QMetaObject::invokeMethod(this, &ClientList::applyClientEvents, Qt::QueuedConnection);
}

void ClientList::scheduleRefresh() {
  if (changed_.empty() || refreshTimer_.isActive()) {
    return;
  }
  const qint64 since = sinceRefresh_.isValid() ? sinceRefresh_.elapsed() : RefreshIntervalMs;
  if (since >= RefreshIntervalMs) {
    refreshChangedRows();
  } else {
    refreshTimer_.start(static_cast<int>(RefreshIntervalMs - since));
  }
}

void ClientList::refreshChangedRows() {
  for (uint64_t clientId : changed_) {
    refreshRow(clientId);
  }
  changed_.clear();
  changedSet_.clear();
  sinceRefresh_.start();
}

bool ClientList::isTakingPart(uint64_t clientId) const {
  const int32_t index = roster_.find(clientId);
  if (index < 0) {
    return false;
  }
  const uint32_t status = roster_.row(static_cast<uint32_t>(index)).statusText;
  return status == TextReady || status == TextBusy;
}

void ClientList::refreshRow(uint64_t clientId) {
  const int32_t index = roster_.find(clientId);
  QTreeWidgetItem* item = itemOf(clientId);
  if (index < 0) {
    const auto departed = departed_.find(clientId);
    if (item != nullptr && departed != departed_.end()) {
      item->setText(ColumnStatus, fromWide(departed->second ? DoneText : FailedText));
      item->setData(0, FinishedRole, true);
      return;
    }
    delete item;
    return;
  }
  if (item == nullptr) {
    // At the end, whatever the sort: the list is sorted only when a header is clicked.
    item = new QTreeWidgetItem(this);
    item->setData(0, ClientIdRole, static_cast<qulonglong>(clientId));
  }
  const ClientRow& row = roster_.row(static_cast<uint32_t>(index));
  for (uint32_t column = 0; column < ClientColumnCount; ++column) {
    char16_t cell[CellCapacity];
    formatClientCell(row, column, cell, CellCapacity);
    const QString text = fromWide(cell);
    // An unchanged cell is left alone: setting it would redraw the row all the same.
    if (item->text(static_cast<int>(column)) != text) {
      item->setText(static_cast<int>(column), text);
    }
  }
}

void ClientList::beginMulticast() {
  clearFinishedRows();
  for (uint32_t index = 0; index < roster_.count(); ++index) {
    if (isTakingPart(roster_.row(index).clientId)) {
      participants_.insert(roster_.row(index).clientId);
    }
  }
  inMulticast_ = true;
  lastCompleted_ = false;
}

void ClientList::endMulticast(bool completed) {
  inMulticast_ = false;
  lastCompleted_ = completed;
}

void ClientList::clearFinishedRows() {
  for (int row = topLevelItemCount() - 1; row >= 0; --row) {
    if (topLevelItem(row)->data(0, FinishedRole).toBool()) {
      delete topLevelItem(row);
    }
  }
  departed_.clear();
  participants_.clear();
}

bool ClientList::dropSelectedFinishedRow() {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  if (selected.isEmpty() || !selected.first()->data(0, FinishedRole).toBool()) {
    return false;
  }
  departed_.erase(clientIdOf(selected.first()));
  delete selected.first();
  return true;
}

void ClientList::sortOnColumn(int column) {
  if (column < 0 || column >= static_cast<int>(ClientColumnCount)) {
    return;
  }
  if (static_cast<uint32_t>(column) == (sortState_ & 0xFFFF)) {
    sortState_ ^= DescendingBit;
  } else {
    sortState_ = static_cast<uint32_t>(column);
  }
  sortRows();
  // The header's own click handling may have moved the arrow: it shows this sort only. The
  // header draws Qt's ascending order as a downward arrow; an ascending list shows the
  // upward one, as lists on the desktop do, so the order is given the other way round.
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column,
                             (sortState_ & DescendingBit) != 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void ClientList::sortRows() {
  const int column = static_cast<int>(sortState_ & 0xFFFF);
  const bool descending = (sortState_ & DescendingBit) != 0;
  QTreeWidgetItem* selected = selectedItems().isEmpty() ? nullptr : selectedItems().first();
  QTreeWidgetItem* current = currentItem();

  std::vector<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<size_t>(topLevelItemCount()));
  while (topLevelItemCount() > 0) {
    rows.push_back(takeTopLevelItem(0));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [column, descending](QTreeWidgetItem* left, QTreeWidgetItem* right) {
                     const QString leftText = left->text(column).left(ComparedLength);
                     const QString rightText = right->text(column).left(ComparedLength);
                     const int order = wideCompareIgnoreAsciiCase(wideOf(leftText), wideOf(rightText));
                     return descending ? order > 0 : order < 0;
                   });
  for (QTreeWidgetItem* row : rows) {
    addTopLevelItem(row);
  }
  if (current != nullptr) {
    setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  }
  if (selected != nullptr) {
    selected->setSelected(true);
  }
}

}  // namespace brantis
