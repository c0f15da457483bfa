// A push button for the window's two smallest buttons (the pause button and the log's clear
// button): a few pixels high, too small for the style's padding, so it draws the style's
// bevel and centres its text in a font that fits its height.
#pragma once

#include <QPushButton>

namespace brantis {

class CompactButton : public QPushButton {
  Q_OBJECT

 public:
  CompactButton(const QString& text, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brantis
