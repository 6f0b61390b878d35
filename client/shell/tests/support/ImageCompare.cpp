#include "support/ImageCompare.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtMath>
#include <algorithm>
#include <cstdlib>

namespace palvex::testing {

int largestDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  if (x.size() != y.size()) return 256;
  int worst = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col) {
      worst = std::max({worst, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                        std::abs(qBlue(p[col]) - qBlue(q[col]))});
    }
  }
  return worst;
}

// The offscreen platform of Qt 6.4 grabs a window's size in units as if they were pixels, so a
// scaled window comes back as its top-left part. There the window's pixels are those of its
// backing store, which every repaint is flushed from.
QImage windowPixels(QWidget* window) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    QBackingStore* store = window->backingStore();
    if (const auto* image = store ? dynamic_cast<const QImage*>(store->paintDevice()) : nullptr) {
      const qreal dpr = window->devicePixelRatioF();
      QImage pixels = image->copy(QRect(0, 0, qCeil(window->width() * dpr), qCeil(window->height() * dpr)));
      pixels.setDevicePixelRatio(dpr);
      return pixels;
    }
  }
  return window->windowHandle()->screen()->grabWindow(window->winId()).toImage();
}

}  // namespace palvex::testing
