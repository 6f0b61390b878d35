#include "controls/BackdropGlow.h"

#include <QPainter>
#include <QRadialGradient>
#include <QtMath>

#include "controls/Blur.h"
#include "controls/PixelBlend.h"

namespace palvex {

// The glow as the design describes it: a circle filled with a centred radial gradient, blurred.
// Its colour is one colour throughout, so the glow is kept as that colour's coverage per pixel
// (a quarter of the bytes a frame reads) and, for drawing through a painter, as the
// premultiplied pixels that coverage gives, which are the same picture.
BackdropGlow blurredGlow(qreal diameter, const QColor& colour, qreal sigma, qreal dpr) {
  BackdropGlow glow;
  glow.pad = qCeil(sigma * 3);
  glow.colour = 0xff000000u | (colour.rgb() & 0xffffffu);
  const qreal side = diameter + 2 * glow.pad;
  // The blur is wide and smooth, so it is worked out at a quarter of the resolution.
  const qreal factor = 0.25;
  const int small = qMax(1, qCeil(side * factor));
  QImage img(small, small, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(factor, factor);
    const QPointF c(side / 2, side / 2);
    QRadialGradient g(c, diameter / 2);
    QColor clear = colour;
    clear.setAlpha(0);
    g.setColorAt(0.2, colour);
    g.setColorAt(0.8, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, diameter / 2, diameter / 2);
  }
  gaussianBlur(img, sigma * factor);
  const QImage full = img.scaled(qCeil(side * dpr), qCeil(side * dpr), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Clear columns to the right let a frame blend whole blocks of eight pixels past a row's end.
  glow.mask = QImage(full.width() + kBlendSlack, full.height(), QImage::Format_Alpha8);
  glow.mask.fill(0);
  glow.pixels = QImage(full.size(), QImage::Format_ARGB32_Premultiplied);
  glow.rows.resize(size_t(full.height()));
  for (int y = 0; y < full.height(); ++y) {
    const auto* in = reinterpret_cast<const quint32*>(full.constScanLine(y));
    auto* coverage = glow.mask.scanLine(y);
    auto* out = reinterpret_cast<quint32*>(glow.pixels.scanLine(y));
    int first = full.width();
    int last = -1;
    for (int x = 0; x < full.width(); ++x) {
      coverage[x] = quint8(in[x] >> 24);
      out[x] = byteMul(glow.colour, coverage[x]);
      if (coverage[x]) {
        first = qMin(first, x);
        last = x;
      }
    }
    glow.rows[size_t(y)] = {first, last + 1};
    if (first <= last) glow.extent |= QRect(first, y, last + 1 - first, 1);
  }
  return glow;
}

}  // namespace palvex
