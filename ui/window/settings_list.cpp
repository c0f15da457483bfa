#include "ui/window/settings_list.h"

#include <string.h>

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "session/multicast_server.h"
#include "ui/texts.h"
#include "ui/window/settings_rules.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

constexpr int SettingIdRole = Qt::UserRole;
// Rows searched for a setting, as many as the list could ever hold.
constexpr int SearchedRows = 10;

int32_t settingIdOf(const QTreeWidgetItem* item) {
  return item == nullptr ? 0 : item->data(SettingsList::NameColumn, SettingIdRole).toInt();
}

// The text box over the Value cell. It starts from the cell's shown text; Enter (or leaving
// the box) accepts, Esc cancels without a word to the list. The Password row's box starts
// empty and masked: the password is never shown, and a box left untouched keeps it.
class ValueCellEditor : public QStyledItemDelegate {
 public:
  explicit ValueCellEditor(SettingsList& list) : QStyledItemDelegate(&list), list_(list) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex& index) const override {
    if (index.column() != SettingsList::ValueColumn) {
      return nullptr;
    }
    auto* editor = new QLineEdit(parent);
    editor->setFrame(true);
    if (isPasswordRow(index)) {
      editor->setEchoMode(QLineEdit::Password);
    }
    return editor;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* box = static_cast<QLineEdit*>(editor);
    if (isPasswordRow(index)) {
      box->clear();
      box->setModified(false);
      return;
    }
    box->setText(index.data(Qt::DisplayRole).toString().left(SettingsList::EditStartLimit));
    box->selectAll();
  }

  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    auto* box = static_cast<QLineEdit*>(editor);
    if (!isPasswordRow(index)) {
      list_.acceptEdit(index.row(), box->text());
    } else if (box->isModified()) {
      list_.acceptPassword(index.row(), box->text());
    }
  }

  static bool isPasswordRow(const QModelIndex& index) {
    return index.sibling(index.row(), SettingsList::NameColumn).data(SettingIdRole).toInt() ==
           SettingPassword;
  }

 private:
  SettingsList& list_;
};

}  // namespace

SettingsList::SettingsList(MulticastServer& server, QWidget* parent) : QTreeWidget(parent), server_(server) {
  setColumnCount(2);
  setHeaderLabels({textOf(TextSettingHeader), textOf(TextValueHeader)});
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
  // The Value column takes what room is left, and a long value keeps its start and its end
  // (the file summary's "(not found)").
  header()->setStretchLastSection(true);
  setTextElideMode(Qt::ElideMiddle);
  setColumnWidth(NameColumn, NameWidth);
  setColumnWidth(ValueColumn, ValueWidth);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // Edits start only through the Edit command, which decides whether they may.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setItemDelegate(new ValueCellEditor(*this));
  setContextMenuPolicy(Qt::CustomContextMenu);

  // The Value cells stay empty until the window is first shown.
  for (const SettingRow& row : SettingRows) {
    auto* item = new QTreeWidgetItem(this);
    item->setText(NameColumn, fromWide(row.name));
    item->setData(NameColumn, SettingIdRole, static_cast<int>(row.id));
    item->setFlags(item->flags() | Qt::ItemIsEditable);
  }

  connect(this, &QTreeWidget::itemDoubleClicked, this, [this] { editSelected(); });
}

QTreeWidgetItem* SettingsList::rowOf(int32_t id) const {
  for (int row = 0; row < SearchedRows && row < topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (settingIdOf(item) == id) {
      return item;
    }
  }
  return nullptr;
}

void SettingsList::showSetting(int32_t id) {
  QTreeWidgetItem* item = rowOf(id);
  if (item == nullptr) {
    return;
  }
  char16_t text[SettingTextCapacity];
  formatSetting(server_, id, text, SettingTextCapacity);
  const QString shown = fromWide(text);
  item->setText(ValueColumn, shown);
  // The full text shows as a tip where the column cuts it; the image's row adds its digest.
  item->setToolTip(ValueColumn, id == SettingFilename ? withImageDigest(shown) : shown);
}

QString SettingsList::withImageDigest(const QString& fileName) const {
  if (fileName.isEmpty()) {
    return fileName;
  }
  char digest[Sha256HexCapacity];
  if (server_.imageDigestText(digest)) {
    return fileName + QStringLiteral("\nImage digest: ") + QString::fromLatin1(digest);
  }
  if (server_.isSessionRunning()) {
    return fileName + QStringLiteral("\nImage digest: being computed");
  }
  return fileName;
}

void SettingsList::showAllSettings() {
  for (const SettingRow& row : SettingRows) {
    showSetting(row.id);
  }
}

void SettingsList::editSelected() {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.first();
  const int32_t id = settingIdOf(item);
  if (id == 0) {
    return;
  }
  setFocus();
  // The settings are plain fields that the server's threads read: they change only while
  // the server is stopped.
  if (server_.isSessionRunning()) {
    return;
  }
  if (id == SettingFilename) {
    QMetaObject::invokeMethod(this, &SettingsList::browseImageFile, Qt::QueuedConnection);
    return;
  }
  editItem(item, ValueColumn);
}

void SettingsList::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier) {
    editSelected();
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

void SettingsList::acceptEdit(int row, const QString& text) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr) {
    return;
  }
  item->setText(ValueColumn, text);
  QMetaObject::invokeMethod(
      this, [this, row] { applyEditedRow(row); }, Qt::QueuedConnection);
}

void SettingsList::acceptPassword(int row, const QString& text) {
  // The typed password goes to the server only, never into the cell.
  QMetaObject::invokeMethod(
      this,
      [this, row, typed = text]() mutable {
        applyPassword(row, typed);
        typed.fill(QChar(u'\0'));
      },
      Qt::QueuedConnection);
}

void SettingsList::applyPassword(int row, const QString& text) {
  const int32_t id = settingIdOf(topLevelItem(row));
  if (id != SettingPassword) {
    return;
  }
  char16_t* password = newWideCopy(text, AcceptedTextLimit);
  if (password != nullptr) {
    applySetting(server_, id, password);
    explicit_bzero(password, wideLength(password) * sizeof(char16_t));
    release(password);
  }
  showSetting(id);
}

void SettingsList::applyEditedRow(int row) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr) {
    return;
  }
  const int32_t id = settingIdOf(item);
  char16_t* text = newWideCopy(item->text(ValueColumn), AcceptedTextLimit);
  if (text != nullptr) {
    applySetting(server_, id, text);
    release(text);
  }
  // Shown from what was stored: a text that did not parse shows the value in force.
  showSetting(id);
}

void SettingsList::browseImageFile() {
  char16_t* currentName = server_.copyImageFileName();
  const QString current = fromWide(currentName);
  release(currentName);
  const QString chosen = chooser_ ? chooser_(window(), current) : QString();
  if (chosen.isEmpty()) {
    return;
  }
  char16_t* path = newWideCopy(chosen, static_cast<uint32_t>(chosen.size()));
  if (path == nullptr) {
    return;
  }
  applySetting(server_, SettingFilename, path);
  release(path);
  showSetting(SettingFilename);
}

}  // namespace brantis
