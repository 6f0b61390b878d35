#pragma once

#include <QPixmap>
#include <QWidget>
#include <optional>
#include <utility>

class QLabel;

namespace palvex {

// A widget's painting kept as a picture together with everything it was painted from. Pages
// repaint what lies over their backdrop on each of its frames, and laying out text or filling
// antialiased shapes again for a picture that has not changed costs most of such a repaint.
// The key is worked out afresh for every paint from the widget's state as it stands, so a
// picture is only reused while nothing it shows has changed; nothing has to remember to
// invalidate it.
// For tests that compare what the display shows with what the widgets paint from scratch: while
// set, every PaintCache paints anew for each paint and keeps nothing.
void setPaintCachesBypassed(bool bypassed);
bool paintCachesBypassed();

template <typename Key>
class PaintCache {
 public:
  // The picture for `key` at the widget's size and scale, painted by `paint` when it is not kept.
  template <typename Paint>
  const QPixmap& picture(const QWidget* widget, const Key& key, Paint paint) {
    const qreal dpr = widget->devicePixelRatioF();
    const QSize size = widget->size();
    if (paintCachesBypassed()) {
      bypassed_ = QPixmap(size * dpr);
      bypassed_.setDevicePixelRatio(dpr);
      bypassed_.fill(Qt::transparent);
      paint(bypassed_);
      return bypassed_;
    }
    bypassed_ = QPixmap();
    if (!key_ || !(*key_ == key) || size_ != size || dpr_ != dpr) {
      pixmap_ = QPixmap(size * dpr);
      pixmap_.setDevicePixelRatio(dpr);
      pixmap_.fill(Qt::transparent);
      paint(pixmap_);
      key_ = key;
      size_ = size;
      dpr_ = dpr;
    }
    return pixmap_;
  }
  void clear() {
    key_.reset();
    pixmap_ = QPixmap();
  }

 private:
  std::optional<Key> key_;
  QSize size_;
  qreal dpr_ = 0;
  QPixmap pixmap_;
  QPixmap bypassed_;  // painted for one paint only, leaving what is kept as it was
};

// Keeps the painting of a plain-text label as a picture while its text, font, colours, size and
// states stay the same. Labels that show pictures, rich text or selectable text paint as ever.
void keepLabelPainting(QLabel* label);

}  // namespace palvex
