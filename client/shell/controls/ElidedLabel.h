#pragma once

#include <QLabel>
#include <tuple>

#include "controls/PaintCache.h"

namespace palvex {

// A one-line label that gives up width before anything else in its row does: when its text does
// not fit, it ends in "…" instead of pushing its card past the window. text() stays the whole
// text, and so does what assistive technology reads.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // The text as it is painted at the current width.
  QString shownText() const;
  bool isElided() const { return shownText() != text(); }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // The painted line with what it was painted from: text, font, colour, box and alignment.
  PaintCache<std::tuple<QString, QFont, QColor, QRect, int>> painting_;
};

}  // namespace palvex
