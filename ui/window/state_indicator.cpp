/*
 * Fills the whole widget with the colour of its enabled state and asks for a repaint whenever that
 * state changes.
 */
#include "ui/window/state_indicator.h"

#include <QEvent>
#include <QPainter>

namespace brantis {

StateIndicator::StateIndicator(QWidget* parent) : QWidget(parent) {}

void StateIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colour());
}

void StateIndicator::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    update();
  }
  QWidget::changeEvent(event);
}

}  // namespace brantis
