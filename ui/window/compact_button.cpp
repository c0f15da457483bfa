/*
 * The style paints only the bevel, from an option whose text was cleared, and the caption is then
 * drawn over it in a bold font sized from the current height.
 */
#include "ui/window/compact_button.h"

#include <QPainter>
#include <QStyleOptionButton>

namespace brantis {

namespace {

constexpr int SmallestPixelSize = 6;

}  // namespace

CompactButton::CompactButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void CompactButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
  if (text().isEmpty()) {
    return;
  }
  QFont fitting = font();
  // The 3 pixels are left for the bevel: a height of 12 gives a 9-pixel font, and from 9 down the
  // floor of 6 holds.
  fitting.setPixelSize(qMax(SmallestPixelSize, height() - 3));
  fitting.setBold(true);
  painter.setFont(fitting);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace brantis
