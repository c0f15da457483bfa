/*
 * Sets up a read-only, unwrapped text pane and appends log lines at its end.
 */
#include "ui/window/log_pane.h"

#include <QScrollBar>
#include <QTextCursor>

namespace brantis {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setMaximumBlockCount(MaximumLines);
  setUndoRedoEnabled(false);
}

void LogPane::appendLine(const QString& line) {
  QScrollBar* bar = verticalScrollBar();
  // Read before the insertion, which can raise the maximum and would make a pane at its end look
  // scrolled away.
  const bool following = bar->value() == bar->maximum();
  // A cursor of its own keeps the operator's selection from being replaced.
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  end.insertText(line);
  if (following) {
    bar->setValue(bar->maximum());
  }
}

}  // namespace brantis
