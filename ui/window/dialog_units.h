// Dialog units: the main window and the addresses dialog are laid out in units of their
// font, a quarter of its average character width across and an eighth of its height down,
// so that they keep their described proportions whatever font they are shown with.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace brantis {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  // A rectangle given as x, y, width, height in dialog units, in pixels. Its corners are
  // converted, so that neighbouring rectangles stay neighbours.
  QRect toPixels(int x, int y, int width, int height) const;
  QSize toPixels(int width, int height) const;

 private:
  int horizontal(int units) const;
  int vertical(int units) const;

  int baseWidth_;
  int baseHeight_;
};

}  // namespace brantis
