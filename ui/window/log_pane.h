// The log pane: a read-only text of the log lines in the order they were written. It keeps
// the newest line in view while the operator has not scrolled away from the end, and is
// emptied only by its clear button.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace brantis {

class LogPane : public QPlainTextEdit {
  Q_OBJECT

 public:
  // A bound on the pane's lines, far above what a day of sessions writes, so that a client
  // that keeps failing cannot make the pane grow without end; the oldest lines go first.
  static constexpr int MaximumLines = 100000;

  explicit LogPane(QWidget* parent);

  // Appends one finished line (it carries its own line feed).
  void appendLine(const QString& line);
};

}  // namespace brantis
