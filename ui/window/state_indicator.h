// The two state lamps of the main window (server, multicasting): green while enabled, red
// while disabled, so that their colour follows the enabled state the server's notifications
// give them.
#pragma once

#include <QColor>
#include <QWidget>

namespace brantis {

class StateIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit StateIndicator(QWidget* parent);

  static QColor onColour() { return QColor(0, 223, 0); }
  static QColor offColour() { return QColor(223, 0, 0); }

  QColor colour() const { return isEnabled() ? onColour() : offColour(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
};

}  // namespace brantis
