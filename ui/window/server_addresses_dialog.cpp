/*
 * Shows the host's address list as read-only text in a fixed-size dialog. The constructor lays out
 * the controls and fills the list, and each show returns the view to its top left corner. OK and
 * the close box both end the modal loop through done(1), while reject() is left empty.
 */
#include "ui/window/server_addresses_dialog.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>

#include "platform/memory.h"
#include "ui/window/dialog_units.h"
#include "ui/window/server_addresses.h"
#include "ui/window/text_bridge.h"

namespace brantis {

namespace {

constexpr int ListPointSize = 10;

}  // namespace

ServerAddressesDialog::ServerAddressesDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(fromWide(ProgramTitle));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  const DialogUnits units(font());
  setFixedSize(units.toPixels(316, 224));

  // Created before the list, its sibling, so the list is stacked above it. The frame spans 7 to
  // 309 units across, the list 17 to 298.
  auto* frame = new QGroupBox(QStringLiteral("Server Addresses"), this);
  frame->setGeometry(units.toPixels(7, 7, 302, 192));

  list_ = new QTextEdit(this);
  list_->setObjectName(QStringLiteral("control1011"));
  list_->setProperty("controlId", 1011);
  list_->setGeometry(units.toPixels(17, 20, 281, 173));
  list_->setReadOnly(true);
  list_->setAcceptRichText(false);
  list_->setLineWrapMode(QTextEdit::NoWrap);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont listFont = list_->font();
  listFont.setPointSize(ListPointSize);
  list_->setFont(listFont);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("control1"));
  ok->setProperty("controlId", 1);
  ok->setGeometry(units.toPixels(132, 203, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });

  // 32768 characters of two bytes take 64 KiB, so they go on the heap; if allocation fails the
  // list stays empty.
  auto* text = static_cast<char16_t*>(allocate(AddressListCapacity * sizeof(char16_t)));
  if (text != nullptr) {
    listServerAddresses(text, AddressListCapacity);
    list_->setPlainText(fromWide(text));
    release(text);
  }
}

// Each run builds a new dialog, so the adapters are read afresh.
void ServerAddressesDialog::run() {
  ServerAddressesDialog dialog;
  dialog.exec();
}

void ServerAddressesDialog::reject() {
  // Esc does not close the dialog; the close box does (closeEvent).
}

void ServerAddressesDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QTextCursor start = list_->textCursor();
  start.movePosition(QTextCursor::Start);
  list_->setTextCursor(start);
  list_->verticalScrollBar()->setValue(0);
  list_->horizontalScrollBar()->setValue(0);
}

// QDialog's own handler would call reject(), which does nothing here, and the window would stay
// open.
void ServerAddressesDialog::closeEvent(QCloseEvent* event) {
  done(1);
  event->accept();
}

}  // namespace brantis
