/*
 * Keeps each control's starting geometry and places it anew from that and the extra size.
 */
#include "ui/window/stretch_layout.h"

#include <QWidget>
#include <cmath>

namespace brantis {

namespace {

// Rounds to the nearest pixel: half of 101 extra pixels is 51.
int share(double fraction, int extra) { return static_cast<int>(std::lround(fraction * extra)); }

}  // namespace

void StretchLayout::add(QWidget* control, const Stretch& stretch) {
  entries_.push_back({control, control->geometry(), stretch});
}

void StretchLayout::apply(QSize extra) const {
  const int width = extra.width() > 0 ? extra.width() : 0;
  const int height = extra.height() > 0 ? extra.height() : 0;
  // Working from the base, not the current geometry, keeps rounding errors from adding up over
  // repeated resizes.
  for (const Entry& entry : entries_) {
    const Stretch& s = entry.stretch;
    entry.control->setGeometry(
        entry.base.x() + share(s.moveX, width), entry.base.y() + share(s.moveY, height),
        entry.base.width() + share(s.growX, width), entry.base.height() + share(s.growY, height));
  }
}

}  // namespace brantis
