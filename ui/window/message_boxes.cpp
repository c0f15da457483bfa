/*
 * Builds each box from a string-table id or a ready text, and either blocks for the answer or
 * opens the box and returns.
 */
#include "ui/window/message_boxes.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>

#include "ui/window/text_bridge.h"

namespace brantis {

bool confirmAction(QWidget* owner, uint32_t textId) {
  QMessageBox box(QMessageBox::Question, fromWide(ProgramTitle), textOf(textId),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setDefaultButton(QMessageBox::Yes);
  // Esc also yields No, the only button with a rejecting role.
  return box.exec() != QMessageBox::No;
}

void showUsageBox(const QString& text) {
  QMessageBox box(QMessageBox::Information, fromWide(ProgramTitle), text, QMessageBox::Ok);
  box.exec();
}

void showWarning(QWidget* owner, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, fromWide(ProgramTitle), text, QMessageBox::Ok, owner);
  // open() returns at once, so the box lives on the heap and deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

uint32_t showPopupMenu(QWidget* owner, uint32_t itemId, uint32_t textId) {
  QMenu menu(owner);
  QAction* item = menu.addAction(textOf(textId));
  // A dismissed menu returns null, which never equals the added item, so the result is 0.
  return menu.exec(QCursor::pos()) == item ? itemId : 0;
}

}  // namespace brantis
