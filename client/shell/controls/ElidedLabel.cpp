/*
 * Paints a single line of the label's text, cut with a trailing ellipsis to the width of its
 * contents box. The line is drawn into a pixmap held by painting_, together with the text, font,
 * colour, box and alignment it was drawn from, and each paint copies that pixmap onto the widget.
 */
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
  // qMin keeps a short text, such as "Hi", from asking for more than its own natural width. A
  // longer text may shrink down to one character plus the ellipsis.
  const int width = qMin(QLabel::sizeHint().width(), fm.horizontalAdvance(QStringLiteral("W…")) + m.left() + m.right());
  return {width, QLabel::sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  const QColor colour = palette().color(foregroundRole());
  // The tuple lists every value the drawing below reads, so a resize that changes contentsRect
  // counts as a new look just as a new text does.
  const auto look = std::make_tuple(text(), font(), colour, contentsRect(), int(alignment()));
  const QPixmap& picture = painting_.picture(this, look, [&](QPixmap& target) {
    QPainter p(&target);
    p.setFont(font());
    p.setPen(colour);
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
  });
  QPainter(this).drawPixmap(0, 0, picture);
}

}  // namespace palvex
