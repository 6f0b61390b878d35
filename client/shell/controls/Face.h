#pragma once

#include <QPainter>
#include <QPixmap>
#include <QSize>

namespace palvex {

// The unchanging look of a widget, drawn once per size into `cache` (reset it when the look
// changes). Antialiased rounded shapes are costly in the raster engine, and pages repaint
// everything over their backdrop on each of its frames.
template <typename Paint>
const QPixmap& cachedFace(QPixmap& cache, QSize size, qreal dpr, Paint paint) {
  if (cache.isNull() || cache.deviceIndependentSize() != QSizeF(size) || cache.devicePixelRatio() != dpr) {
    cache = QPixmap(size * dpr);
    cache.setDevicePixelRatio(dpr);
    cache.fill(Qt::transparent);
    QPainter p(&cache);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
  }
  return cache;
}

}  // namespace palvex
