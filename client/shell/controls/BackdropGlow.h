#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <utility>
#include <vector>

namespace palvex {

// A glow of the backdrop at one size: its colour's coverage per pixel, the premultiplied pixels
// that gives, and for each row the stretch of pixels that are not fully transparent.
struct BackdropGlow {
  QImage mask;                            // Format_Alpha8
  QImage pixels;                          // premultiplied ARGB32, byteMul(colour, coverage)
  quint32 colour = 0;                     // opaque 0xffRRGGBB
  qreal pad = 0;                          // blur room around the circle, in units
  std::vector<std::pair<int, int>> rows;  // first pixel and one past the last, per row
  QRect extent;                           // every pixel that is not fully transparent
};

// The glow as the design describes it: a circle of `diameter` units filled with a centred radial
// gradient of `colour`, blurred with `sigma`, at `dpr` device pixels a unit.
BackdropGlow blurredGlow(qreal diameter, const QColor& colour, qreal sigma, qreal dpr);

}  // namespace palvex
