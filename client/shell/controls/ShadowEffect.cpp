/*
 * Paints layered box shadows behind a widget's rounded shape as a QGraphicsEffect. setLayers
 * stores the layers and asks the framework to re-query boundingRectFor only when a new layer
 * reaches further than every old one. boundingRectFor adds the largest blur extent on every side
 * and the largest dy at the bottom. draw paints, for each visible layer, a blurred rounded-rect
 * image from a small cache keyed by size, colour, blur radius and pixel ratio, scaled about the
 * source centre, and then the widget itself on top.
 */
#include "controls/ShadowEffect.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include "controls/Blur.h"

namespace palvex {

namespace {

qreal extentOf(qreal blurRadius) { return qCeil(sigmaForBlurRadius(blurRadius) * 3) + 1; }

}  // namespace

ShadowEffect::ShadowEffect(qreal cornerRadius, QObject* parent)
    : QGraphicsEffect(parent), cornerRadius_(cornerRadius) {}

void ShadowEffect::setLayers(const QList<Layer>& layers) {
  // True when some new layer's extent plus dy goes past that of every old layer; with no old
  // layers, any new layer counts.
  const bool grows = [&] {
    for (const Layer& l : layers) {
      bool covered = false;
      for (const Layer& o : layers_) {
        if (extentOf(o.blurRadius) + o.dy >= extentOf(l.blurRadius) + l.dy) covered = true;
      }
      if (!covered) return true;
    }
    return false;
  }();
  layers_ = layers;
  if (grows) updateBoundingRect();
  update();
}

void ShadowEffect::setShapeScale(qreal scale) {
  if (qFuzzyCompare(scale_, scale)) return;
  scale_ = scale;
  update();
}

QRectF ShadowEffect::boundingRectFor(const QRectF& rect) const {
  qreal margin = 0;
  qreal dy = 0;
  for (const Layer& l : layers_) {
    margin = qMax(margin, extentOf(l.blurRadius));
    dy = qMax(dy, l.dy);
  }
  // Margin and dy are maxima taken separately: layers (extent 13, dy 4) and (extent 7, dy 10) grow
  // the rect by 13 on three sides and 23 at the bottom.
  return rect.adjusted(-margin, -margin, margin, margin + dy);
}

const QImage& ShadowEffect::shadowImage(QSize size, const QColor& color, qreal blurRadius,
                                        qreal dpr) {
  for (const Cached& c : cache_) {
    if (c.size == size && c.color == color.rgba() && qFuzzyCompare(c.blurRadius, blurRadius) && qFuzzyCompare(c.dpr, dpr)) {
      return c.image;
    }
  }
  // Drops the oldest entry once there are seven, so the cache never holds more than seven images.
  if (cache_.size() > 6) cache_.removeFirst();
  const qreal pad = extentOf(blurRadius);
  // Device pixels: a 100x40 shape with pad 13 at ratio 2 gives a 252x132 image.
  QImage img(QSize(qCeil((size.width() + 2 * pad) * dpr), qCeil((size.height() + 2 * pad) * dpr)),
             QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), cornerRadius_, cornerRadius_);
  }
  // Sigma is scaled by the ratio because the image is in device pixels; setting the ratio
  // afterwards makes drawImage map it back to logical size.
  gaussianBlur(img, sigmaForBlurRadius(blurRadius) * dpr);
  img.setDevicePixelRatio(dpr);
  cache_.append({size, color.rgba(), blurRadius, dpr, img});
  // The reference points into cache_ and holds only until the next call changes the list; draw
  // finishes with each image before asking for the next.
  return cache_.last().image;
}

void ShadowEffect::draw(QPainter* painter) {
  const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
  const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  for (const Layer& l : layers_) {
    // Invisible layers are skipped, so they neither render nor take a cache slot.
    if (l.opacity <= 0 || l.color.alpha() == 0) continue;
    const QImage& shadow = shadowImage(source.size().toSize(), l.color, l.blurRadius, dpr);
    const qreal pad = extentOf(l.blurRadius);
    painter->save();
    const QPointF centre = source.center();
    painter->translate(centre);
    painter->scale(scale_, scale_);
    painter->translate(-centre);
    painter->setOpacity(painter->opacity() * l.opacity);
    // The image is offset by the pad so the blurred shape lines up with the widget, then moved
    // down by the layer's dy.
    painter->drawImage(source.topLeft() + QPointF(-pad, -pad + l.dy), shadow);
    painter->restore();
  }
  // The widget is drawn last, over all its shadows.
  drawSource(painter);
}

}  // namespace palvex
