#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <tuple>

#include "controls/PaintCache.h"
#include "format/IconCodes.h"

class QPainter;

namespace palvex {

// An icon is named by its code point in the MaterialIcons font, the way the screens name it.
using Icon = char32_t;

struct IconGlyph {
  QString name;    // ligature that draws the glyph
  QString family;  // font family of its style
};

// Unknown code points give an empty glyph, which draws nothing.
IconGlyph iconGlyph(Icon icon);
QFont iconFont(Icon icon, qreal size);
void paintIcon(QPainter& painter, const QRectF& box, Icon icon, const QColor& color, qreal size, bool mirrored = false);

class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(Icon icon, qreal size, const QColor& color, QWidget* parent = nullptr);
  void setIcon(Icon icon);
  void setColor(const QColor& color);
  void setMirrored(bool mirrored);
  Icon icon() const { return icon_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  qreal size_;
  QColor color_;
  bool mirrored_ = false;
  // The glyph as last painted, with what it shows.
  PaintCache<std::tuple<Icon, qreal, QColor, bool>> painting_;
};

}  // namespace palvex
