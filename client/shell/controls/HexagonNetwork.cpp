/*
 * Lays out a honeycomb of hexagon centres over an area and hides a random share of them, while
 * keeping every visible hexagon connected to the rest. The painter strokes the visible outlines.
 * The random generator is seeded from the size, so the same size always yields the same network,
 * and the painter recomputes only when the size changes.
 */
#include "controls/HexagonNetwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

namespace palvex {

namespace {

constexpr qreal kHexRadius = 40;
constexpr qreal kRowStep = 60;
constexpr qreal kNeighbourDistance = 72;

// std::mt19937's sequence for a seed is fixed by the language standard, so the network is the
// same on every platform and in every run.
double uniform53(std::mt19937& engine) {
  // Joins 27 and 26 random bits into a 53-bit integer (a·2^26 + b) and divides it by 2^53, which
  // gives a double in [0, 1).
  const quint64 a = engine() >> 5;  // 27 bits
  const quint64 b = engine() >> 6;  // 26 bits
  return double(a * 67108864ULL + b) / 9007199254740992.0;
}

}  // namespace

int HexagonNetwork::visibleCount() const { return int(std::count(visible.begin(), visible.end(), true)); }

HexagonNetwork computeHexagonNetwork(qreal width, qreal height) {
  HexagonNetwork net;
  // With radius 40 the columns are about 69.3 apart. A neighbour on the next row is 34.6 across
  // and 60 down, which is also about 69.3. Both are under kNeighbourDistance (72), so every
  // adjacent hexagon counts as a neighbour.
  net.spacing = kHexRadius * std::sqrt(3.0);
  net.cols = int(std::ceil(width / net.spacing));
  net.rows = int(std::ceil(height / kRowStep));
  // An extra row and column past the ceilings cover the edges. A centre is kept if it lies within
  // one radius outside the area.
  for (int j = 0; j <= net.rows + 1; ++j) {
    for (int l = 0; l <= net.cols + 1; ++l) {
      const qreal x = l * net.spacing + ((j % 2 == 1) ? net.spacing / 2 : 0);
      const qreal y = kRowStep * j + kHexRadius;
      if (x >= -kHexRadius && x <= width + kHexRadius && y >= -kHexRadius && y <= height + kHexRadius) {
        net.centres.emplace_back(x, y);
      }
    }
  }
  const size_t n = net.centres.size();
  std::vector<std::vector<size_t>> neighbours(n);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      const QPointF d = net.centres[a] - net.centres[b];
      if (std::hypot(d.x(), d.y()) < kNeighbourDistance) {
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
      }
    }
  }
  net.visible.assign(n, true);
  std::mt19937 engine(quint32(qint64(width) + qint64(height)));
  std::vector<bool> seen(n);
  for (size_t j = 0; j < n; ++j) {
    // About 40% of hexagons, taken in index order, are hidden on trial. A breadth-first search
    // from the first visible hexagon then counts the visible hexagons it can reach. If some cannot
    // be reached, hiding this one would split the network, so it is shown again.
    if (uniform53(engine) >= 0.4) continue;
    net.visible[j] = false;
    size_t first = n;
    for (size_t t = 0; t < n; ++t) {
      if (net.visible[t]) {
        first = t;
        break;
      }
    }
    // Nothing is left visible, so there is nothing to split and the hexagon stays hidden.
    if (first == n) continue;
    std::fill(seen.begin(), seen.end(), false);
    std::deque<size_t> queue{first};
    seen[first] = true;
    size_t reached = 1;
    while (!queue.empty()) {
      const size_t c = queue.front();
      queue.pop_front();
      for (size_t nb : neighbours[c]) {
        if (net.visible[nb] && !seen[nb]) {
          seen[nb] = true;
          ++reached;
          queue.push_back(nb);
        }
      }
    }
    const size_t visibleNow = size_t(std::count(net.visible.begin(), net.visible.end(), true));
    if (reached != visibleNow) net.visible[j] = true;
  }
  return net;
}

void HexagonNetworkPainter::paint(QPainter& painter, QSizeF size) {
  if (size != lastSize_ || network_.centres.empty()) {
    network_ = computeHexagonNetwork(size.width(), size.height());
    lastSize_ = size;
  }
  QPainterPath path;
  for (size_t i = 0; i < network_.centres.size(); ++i) {
    if (!network_.visible[i]) continue;
    const QPointF c = network_.centres[i];
    for (int k = 0; k < 6; ++k) {
      // Corners start at -30° and step by 60°, which makes the hexagons pointy-topped and exactly
      // one column spacing wide, so neighbours in a row share a vertical edge.
      const qreal angle = qDegreesToRadians(-30.0 + 60.0 * k);
      const QPointF corner(c.x() + kHexRadius * std::cos(angle), c.y() + kHexRadius * std::sin(angle));
      if (k == 0) {
        path.moveTo(corner);
      } else {
        path.lineTo(corner);
      }
    }
    path.closeSubpath();
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // A 1-pixel white stroke at 6% opacity (alpha 15), drawn for all outlines in one call on the
  // combined path.
  painter.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.06)), 1));
  painter.drawPath(path);
  painter.restore();
}

}  // namespace palvex
