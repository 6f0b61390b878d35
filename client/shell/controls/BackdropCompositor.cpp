#include "controls/BackdropCompositor.h"

#include <QPainter>
#include <QRadialGradient>
#include <QVarLengthArray>
#include <QtMath>
#include <cmath>
#include <cstring>

#include "controls/PixelBlend.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

const QColor kGlow1{0x3B, 0x82, 0xF6, 150};
const QColor kGlow2{0x8B, 0x5C, 0xF6, 120};

}  // namespace

QSize deviceSize(QSizeF units, qreal dpr) { return QSize(qCeil(units.width() * dpr), qCeil(units.height() * dpr)); }

void inDevicePixels(QPainter& painter, qreal dpr) {
  if (dpr != 1) painter.scale(1 / dpr, 1 / dpr);
}

QRegion toDevicePixels(const QRegion& region, qreal dpr) {
  if (dpr == 1) return region;
  QRegion pixels;
  for (const QRect& r : region) {
    pixels += QRect(QPoint(qFloor(r.left() * dpr), qFloor(r.top() * dpr)),
                    QPoint(qCeil((r.right() + 1) * dpr) - 1, qCeil((r.bottom() + 1) * dpr) - 1));
  }
  return pixels;
}

void BackdropLayers::rebuild(QSizeF units, qreal scale, HexagonNetworkPainter& hexagons) {
  size = units;
  dpr = scale;
  const qreal w = size.width();
  const qreal h = size.height();
  base = QImage(deviceSize(size, dpr), QImage::Format_ARGB32_Premultiplied);
  base.setDevicePixelRatio(dpr);
  {
    QPainter p(&base);
    const qreal radius = 1.2 * qMin(w, h);
    QRadialGradient g(QPointF(0, 0), radius);
    g.setColorAt(0, colors::backdropTop);
    g.setColorAt(1, colors::backdropBottom);
    p.fillRect(QRectF(0, 0, w, h), g);
    hexagons.paint(p, size);
  }
  // Opaque everywhere: as an opaque format each frame copies it instead of blending it.
  base = base.convertToFormat(QImage::Format_RGB32);
  base.setDevicePixelRatio(1);
  // The base is dark grey-blue: red equals green, below 64, and blue lies a few steps above
  // them. A pixel then fits one byte exactly, a quarter of the bytes a frame reads. A base of
  // other colours keeps its full pixels.
  base8.clear();
  int lowest = 255;
  int highest = -255;
  bool fits = true;
  for (int y = 0; y < base.height() && fits; ++y) {
    const auto* row = reinterpret_cast<const quint32*>(base.constScanLine(y));
    for (int x = 0; x < base.width() && fits; ++x) {
      const int r = qRed(row[x]);
      fits = r == qGreen(row[x]) && r < 64;
      lowest = qMin(lowest, qBlue(row[x]) - r);
      highest = qMax(highest, qBlue(row[x]) - r);
    }
  }
  if (fits && lowest >= 0 && highest - lowest < 4) {
    baseBlueLift = lowest;
    base8.resize(size_t(base.width()) * size_t(base.height()) + kBlendSlack);
    for (int y = 0; y < base.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(base.constScanLine(y));
      quint8* out = base8.data() + size_t(y) * size_t(base.width());
      for (int x = 0; x < base.width(); ++x) out[x] = packDark(row[x], baseBlueLift);
    }
  }
  glow1 = blurredGlow(0.9 * w, kGlow1, 90, dpr);
  glow2 = blurredGlow(w, kGlow2, 110, dpr);
}

// Where the two glows' images have their top-left corners for motion `a`.
std::pair<QPointF, QPointF> BackdropLayers::glowCorners(qreal a) const {
  const qreal w = size.width();
  const qreal h = size.height();
  const QPointF corner1((0.7 + 0.1 * std::sin(2 * M_PI * a)) * w - 0.45 * w,
                        (0.15 + 0.1 * std::cos(2.3 * M_PI * a)) * h - 0.45 * h);
  const QPointF corner2((0.2 + 0.15 * std::sin(1.8 * M_PI * a + M_PI)) * w - 0.5 * w,
                        (0.75 + 0.1 * std::cos(2.1 * M_PI * a)) * h - 0.5 * h);
  return {corner1 - QPointF(glow1.pad, glow1.pad), corner2 - QPointF(glow2.pad, glow2.pad)};
}

std::pair<QPoint, QPoint> BackdropLayers::glowPixels(qreal a) const {
  const auto [corner1, corner2] = glowCorners(a);
  return {(corner1 * dpr).toPoint(), (corner2 * dpr).toPoint()};
}

void paintBackdropLayers(QPainter& painter, const BackdropLayers& layers, qreal glowMotion,
                         ParticlePainter& particles) {
  const auto [glow1, glow2] = layers.glowPixels(glowMotion);
  painter.save();
  inDevicePixels(painter, layers.dpr);
  painter.setClipRect(layers.base.rect(), Qt::IntersectClip);
  painter.drawImage(QPoint(0, 0), layers.base);
  painter.drawImage(glow1, layers.glow1.pixels);
  painter.drawImage(glow2, layers.glow2.pixels);
  particles.paint(painter, layers.size, layers.dpr);
  painter.restore();
}

// The layers put together by hand in `target` (the layers' size in device pixels) inside `region`. Qt's own
// drawing of the same layers reads and writes every pixel once per layer. Here a band of rows is
// put together in a small image that stays in the processor's cache (base, glows, particles) and
// then copied out, so each pixel of the target is written once. The base and the glows are kept
// in a byte a pixel, which cuts what a repaint reads by half.
bool BackdropCompositor::compose(QImage& target, const QRegion& region, const BackdropLayers& layers, qreal glowMotion,
                                 ParticlePainter& particles, qsizetype particleCount) {
  const QImage::Format format = target.format();
  if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied) || layers.base.isNull()) {
    return false;
  }
  const int baseWidth = layers.base.width();
  constexpr int kBand = 16;
  // Each row of the band has room past its end for a last whole block of eight pixels.
  if (band_.width() != baseWidth + kBlendSlack)
    band_ = QImage(baseWidth + kBlendSlack, kBand, QImage::Format_ARGB32_Premultiplied);

  const auto [glowAt1, glowAt2] = layers.glowPixels(glowMotion);
  uchar* const bits = target.bits();
  const qsizetype stride = target.bytesPerLine();
  uchar* const bandBits = band_.bits();
  const qsizetype bandStride = band_.bytesPerLine();

  // The particles' images go over the band's rows as the layer painter puts them over the window.
  QVarLengthArray<ParticleImage, 16> sprites;
  for (qsizetype i = 0; i < particleCount; ++i) sprites.append(particles.image(i, layers.size, layers.dpr));

  // Rows are found from the images' first bytes: a repaint goes through some thousands of them.
  struct GlowPlace {
    const uchar* mask;
    qsizetype stride;
    int height;
    const std::pair<int, int>* rows;
    quint32 colour;
    QPoint at;
  };
  auto placed = [](const BackdropGlow& glow, QPoint at) {
    return GlowPlace{
        glow.mask.constBits(), glow.mask.bytesPerLine(), glow.mask.height(), glow.rows.data(), glow.colour, at};
  };
  const GlowPlace glows[] = {placed(layers.glow1, glowAt1), placed(layers.glow2, glowAt2)};
  auto glowRow = [](quint32* row, int y, int x0, int x1, const GlowPlace& glow) {
    const int gy = y - glow.at.y();
    if (gy < 0 || gy >= glow.height) return;
    const auto [first, end] = glow.rows[gy];
    const int from = qMax(x0, glow.at.x() + first);
    const int to = qMin(x1, glow.at.x() + end);
    // Rounded up to whole blocks: past `to` lie either clear coverage, which leaves a pixel as it
    // is, or band pixels that this part does not copy out.
    if (from < to)
      sourceOverMask(row + from, glow.mask + gy * glow.stride + (from - glow.at.x()), wholeBlocks(to - from),
                     glow.colour);
  };
  const QRect inside = layers.base.rect() & target.rect();
  for (const QRect& part : region) {
    const QRect r = part & inside;
    if (r.isEmpty()) continue;
    const int x0 = r.left();
    const int x1 = r.right() + 1;
    for (int top = r.top(); top <= r.bottom(); top += kBand) {
      const int bottom = qMin(r.bottom(), top + kBand - 1);
      for (int y = top; y <= bottom; ++y) {
        auto* row = reinterpret_cast<quint32*>(bandBits + (y - top) * bandStride);
        if (!layers.base8.empty()) {
          unpackDark(row + x0, layers.base8.data() + size_t(y) * size_t(baseWidth) + x0, wholeBlocks(x1 - x0),
                     layers.baseBlueLift);
        } else {
          std::memcpy(row + x0, layers.base.constScanLine(y) + 4 * x0, size_t(x1 - x0) * 4);
        }
        for (const GlowPlace& glow : glows) glowRow(row, y, x0, x1, glow);
      }
      const QRect band(x0, top, x1 - x0, bottom - top + 1);
      for (const ParticleImage& sprite : sprites) {
        const QRect on = QRect(sprite.at, sprite.cell.size()) & band;
        for (int y = on.top(); y <= on.bottom(); ++y) {
          auto* row = reinterpret_cast<quint32*>(bandBits + (y - top) * bandStride) + on.left();
          const auto* pixels =
              reinterpret_cast<const quint32*>(sprite.cells->constScanLine(sprite.cell.top() + y - sprite.at.y())) +
              sprite.cell.left() + (on.left() - sprite.at.x());
          sourceOverInto(row, row, pixels, on.width());
        }
      }
      for (int y = top; y <= bottom; ++y) {
        std::memcpy(bits + y * stride + 4 * x0, bandBits + (y - top) * bandStride + 4 * x0, size_t(x1 - x0) * 4);
      }
    }
  }
  return true;
}

}  // namespace palvex
