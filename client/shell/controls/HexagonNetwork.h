#pragma once

#include <QPointF>
#include <QSizeF>
#include <vector>

class QPainter;

namespace palvex {

// The sparse honeycomb behind every page; the same size always gives the same network.
struct HexagonNetwork {
  qreal spacing = 0;  // distance between neighbouring centres
  int cols = 0;
  int rows = 0;
  std::vector<QPointF> centres;  // in index order
  std::vector<bool> visible;

  int visibleCount() const;
};

HexagonNetwork computeHexagonNetwork(qreal width, qreal height);

// Paints the network, worked out once per size.
class HexagonNetworkPainter {
 public:
  void paint(QPainter& painter, QSizeF size);

 private:
  QSizeF lastSize_;
  HexagonNetwork network_;
};

}  // namespace palvex
