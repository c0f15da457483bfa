/*
 * Measures a font once, in the constructor, and afterwards converts dialog units to pixels with
 * integer arithmetic. Both base sizes are kept at 1 or more.
 */
#include "ui/window/dialog_units.h"

#include <QFontMetrics>
#include <QString>

namespace brantis {

namespace {

// value * numerator / denominator, rounded half away from zero.
int scaleRounded(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  // Integer division cuts towards zero, so the half takes the sign of the product: -6 over 4
  // becomes (-6 - 2) / 4 = -2.
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average width is taken over both alphabets and rounded the way dialogs round it.
  const int alphabet =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // 52 letters that measure 338 pixels give 338 / 26 = 13, twice the average, and (13 + 1) / 2 =
  // 7.
  baseWidth_ = (alphabet / 26 + 1) / 2;
  baseHeight_ = metrics.height();
  if (baseWidth_ < 1) {
    baseWidth_ = 1;
  }
  if (baseHeight_ < 1) {
    baseHeight_ = 1;
  }
}

int DialogUnits::horizontal(int units) const { return scaleRounded(units, baseWidth_, 4); }

int DialogUnits::vertical(int units) const { return scaleRounded(units, baseHeight_, 8); }

QRect DialogUnits::toPixels(int x, int y, int width, int height) const {
  const int left = horizontal(x);
  const int top = vertical(y);
  // With a base width of 6, edges 0, 1 and 2 fall on pixels 0, 2 and 3: the widths differ, but no
  // gap opens.
  return QRect(left, top, horizontal(x + width) - left, vertical(y + height) - top);
}

QSize DialogUnits::toPixels(int width, int height) const {
  return QSize(horizontal(width), vertical(height));
}

}  // namespace brantis
