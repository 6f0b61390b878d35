#pragma once

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRegion>
#include <QSizeF>
#include <utility>
#include <vector>

#include "controls/BackdropGlow.h"
#include "controls/BackdropParticles.h"
#include "controls/HexagonNetwork.h"

class QPainter;

namespace palvex {

// The layers, their places and the change regions are all in device pixels: a unit is a
// fraction of a pixel on a scaled screen, and a glow row or particle place measured in one
// system and moved in the other leaves pieces of the old picture standing.
QSize deviceSize(QSizeF units, qreal dpr);
// A painter in which one unit is one device pixel, whatever the scale of its device.
void inDevicePixels(QPainter& painter, qreal dpr);
// Every device pixel the units of `region` touch.
QRegion toDevicePixels(const QRegion& region, qreal dpr);

// What depends only on the backdrop's size and scale: the base (gradient and honeycomb) and the
// two blurred glows, each an image in device pixels.
struct BackdropLayers {
  QSizeF size;  // in units
  qreal dpr = 0;
  QImage base;                // opaque, one pixel per device pixel
  std::vector<quint8> base8;  // the base in a byte a pixel, when it fits
  int baseBlueLift = 0;
  BackdropGlow glow1;
  BackdropGlow glow2;

  bool matches(QSizeF units, qreal scale) const { return size == units && dpr == scale && !base.isNull(); }
  void rebuild(QSizeF units, qreal scale, HexagonNetworkPainter& hexagons);
  // Where the two glows' images have their top-left corners for motion `a`, in units.
  std::pair<QPointF, QPointF> glowCorners(qreal a) const;
  // The same in device pixels, each corner rounded.
  std::pair<QPoint, QPoint> glowPixels(qreal a) const;
};

// The layers painted one over another through a painter: the picture the hand composition must
// equal. Every layer lands on a whole device pixel, so the two agree at every scale.
void paintBackdropLayers(QPainter& painter, const BackdropLayers& layers, qreal glowMotion, ParticlePainter& particles);

// Puts the layers together by hand, the way a repaint of the backdrop does.
class BackdropCompositor {
 public:
  // Into `target`, which has the layers' size in device pixels, inside `region` (device pixels).
  bool compose(QImage& target, const QRegion& region, const BackdropLayers& layers, qreal glowMotion,
               ParticlePainter& particles, qsizetype particleCount);

 private:
  QImage band_;  // the rows of the part being put together
};

}  // namespace palvex
