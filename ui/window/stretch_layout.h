// How the window's controls follow a window made larger than its described size: each keeps
// its described place and size at the minimum, and moves or grows by set shares of the extra
// width and height, so the lists and the log take the room while buttons keep their sizes.
#pragma once

#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace brantis {

// Shares of the extra width (x) and height (y), from 0 (none) to 1 (all of it).
struct Stretch {
  double moveX = 0;
  double growX = 0;
  double moveY = 0;
  double growY = 0;
};

class StretchLayout {
 public:
  // Takes the control's present geometry as its place at the minimum size.
  void add(QWidget* control, const Stretch& stretch);
  // Places every control for a window `extra` larger than its minimum.
  void apply(QSize extra) const;

 private:
  struct Entry {
    QWidget* control;
    QRect base;
    Stretch stretch;
  };
  std::vector<Entry> entries_;
};

}  // namespace brantis
