#include "controls/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace palvex {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ElidedLabel::shownText() const {
  const QRect box = contentsRect();
  return fontMetrics().elidedText(text(), Qt::ElideRight, box.width());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis and a character before it.
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  const int width = qMin(QLabel::sizeHint().width(), fm.horizontalAdvance(QStringLiteral("W…")) + m.left() + m.right());
  return {width, QLabel::sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

}  // namespace palvex
