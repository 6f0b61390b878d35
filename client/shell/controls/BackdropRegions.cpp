#include "controls/BackdropRegions.h"

#include <QVarLengthArray>
#include <cmath>
#include <limits>
#include <vector>

namespace palvex {

// The units that hold every device pixel of `region`, on a grid of units that each fall on a
// whole device pixel (4 units at 125 %, 2 at 150 %). The widget system rounds a region's edges
// that fall inside a device pixel, and rounds them one way for the part of a widget under a
// repaint and another for the whole widget, so a widget's half-covered edge row would show in
// one and not the other; edges on whole device pixels leave nothing to round.
QRegion toUnits(const QRegion& region, qreal dpr) {
  if (dpr == 1) return region;
  int grid = 1;
  while (grid < 8 && std::abs(grid * dpr - std::round(grid * dpr)) > 1e-6) ++grid;
  auto down = [&](int pixel) { return int(std::floor(pixel / dpr / grid + 1e-9)) * grid; };
  auto up = [&](int pixel) { return int(std::ceil(pixel / dpr / grid - 1e-9)) * grid; };
  QRegion units;
  for (const QRect& r : region) {
    units += QRect(QPoint(down(r.left()), down(r.top())), QPoint(up(r.right() + 1) - 1, up(r.bottom() + 1) - 1));
  }
  return units;
}

// Where this frame differs from the last one asked for: around each particle where it was and
// where it is, and where a glow lies at either place when it has moved by a pixel or more, as it
// does in most frames.
//
// A glow is round, and the corners of its square image hold nothing. A moved glow gives a
// rectangle for each band of 32 rows, as wide as its pixels in those rows at both places, which
// leaves out about a tenth of the square. Every rectangle costs the widget system a clipped
// repaint of what lies over it and every union of regions a new copy of it (a microsecond or
// so), so each glow's bands make a region at once, a particle inside a band adds nothing, and a particle's places
// before and after (less than a pixel apart, unless it came in from the other side) make one rectangle.
QRegion changedSince(const BackdropFrame& last, const BackdropFrame& now, const BackdropGlow& glow1,
                     const BackdropGlow& glow2) {
  constexpr int kRows = 32;
  struct Bands {
    int top = 0;
    std::vector<QRect> rects;  // for the rows from top + i * kRows, empty where the glow has none
    bool holds(const QRect& r) const {
      if (rects.empty() || r.top() < top) return false;
      const size_t first = size_t(r.top() - top) / kRows;
      const size_t last = size_t(r.bottom() - top) / kRows;
      if (last >= rects.size() || rects[last].bottom() < r.bottom()) return false;
      for (size_t i = first; i <= last; ++i) {
        if (rects[i].isEmpty() || rects[i].left() > r.left() || rects[i].right() < r.right()) return false;
      }
      return true;
    }
  };
  auto bandsOf = [&](const BackdropGlow& glow, QPoint before, QPoint after) {
    Bands bands;
    if (before == after) return bands;
    const int rows = int(glow.rows.size());
    bands.top = qMax(0, qMin(before.y(), after.y()));
    const int bottom = qMin(now.size.height(), qMax(before.y(), after.y()) + rows);
    for (int y0 = bands.top; y0 < bottom; y0 += kRows) {
      const int y1 = qMin(bottom, y0 + kRows);
      int from = std::numeric_limits<int>::max();
      int to = std::numeric_limits<int>::min();
      for (const QPoint at : {before, after}) {
        for (int gy = qMax(0, y0 - at.y()); gy < qMin(rows, y1 - at.y()); ++gy) {
          const auto [first, end] = glow.rows[size_t(gy)];
          if (first >= end) continue;
          from = qMin(from, at.x() + first);
          to = qMax(to, at.x() + end);
        }
      }
      bands.rects.push_back(from < to ? QRect(from, y0, to - from, y1 - y0) : QRect());
    }
    return bands;
  };
  const Bands glows[] = {bandsOf(glow1, last.glowAt1, now.glowAt1), bandsOf(glow2, last.glowAt2, now.glowAt2)};
  QRegion changed;
  for (const Bands& bands : glows) {
    // One rectangle per band, one band under another: the order a region keeps its rectangles in.
    QVarLengthArray<QRect, 64> rects;
    for (const QRect& r : bands.rects) {
      if (!r.isEmpty()) rects.append(r);
    }
    if (rects.isEmpty()) continue;
    QRegion region;
    region.setRects(rects.constData(), int(rects.size()));
    changed = changed.isEmpty() ? region : changed.united(region);
  }
  QRegion particles;
  auto add = [&](const QRect& r) {
    if (!glows[0].holds(r) && !glows[1].holds(r)) particles += r;
  };
  if (last.particles.size() == now.particles.size()) {
    for (qsizetype i = 0; i < now.particles.size(); ++i) {
      const QRect& before = last.particles[i];
      const QRect& after = now.particles[i];
      if (before == after && last.phases[i] == now.phases[i]) continue;  // the same image in the same place
      if (before.intersects(after)) {
        add(before | after);
      } else {
        add(before);
        add(after);
      }
    }
  } else {
    for (const QRect& r : last.particles) add(r);
    for (const QRect& r : now.particles) add(r);
  }
  if (!particles.isEmpty()) changed = changed.isEmpty() ? particles : changed.united(particles);
  return changed & QRect(QPoint(0, 0), now.size);
}

}  // namespace palvex
