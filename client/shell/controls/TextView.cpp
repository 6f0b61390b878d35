#include "controls/TextView.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

namespace palvex {

namespace {

struct Laid {
  QList<QTextLine> lines;
  qreal height = 0;
  qreal width = 0;
};

// Lays `text` out in `layout` at `width`; an unbounded width gives one line per paragraph.
qreal layOut(QTextLayout& layout, qreal width, int maxLines, qreal* usedWidth) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  qreal widest = 0;
  int count = 0;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
    widest = qMax(widest, line.naturalTextWidth());
    if (maxLines > 0 && ++count >= maxLines) break;
  }
  layout.endLayout();
  if (usedWidth) *usedWidth = widest;
  return y;
}

}  // namespace

TextView::TextView(const QString& text, TextStyle style, QWidget* parent)
    : QWidget(parent), text_(text), style_(std::move(style)), font_(style_.font()) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void TextView::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

void TextView::setTextStyle(const TextStyle& style) {
  style_ = style;
  font_ = style_.font();
  updateGeometry();
  update();
}

void TextView::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void TextView::setMaxLines(int lines) {
  maxLines_ = lines;
  updateGeometry();
  update();
}

int TextView::heightForWidth(int width) const {
  QTextLayout layout(text_.isEmpty() ? QStringLiteral(" ") : text_, font_);
  return qCeil(layOut(layout, qMax(1, width), maxLines_, nullptr));
}

QSize TextView::sizeHint() const {
  QTextLayout layout(text_.isEmpty() ? QStringLiteral(" ") : text_, font_);
  qreal used = 0;
  const qreal h = layOut(layout, 1e6, maxLines_, &used);
  return {qCeil(used) + 1, qCeil(h)};
}

QSize TextView::minimumSizeHint() const {
  const QFontMetrics fm(font_);
  return {qMin(sizeHint().width(), fm.averageCharWidth() * 2), fm.height()};
}

void TextView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) font_ = style_.font();
  QWidget::changeEvent(e);
}

void TextView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(style_.color);
  QString shown = text_;
  QTextLayout layout(shown, font_);
  qreal used = 0;
  qreal h = layOut(layout, width(), maxLines_, &used);
  if (maxLines_ > 0 && layout.lineCount() > 0) {
    const QTextLine last = layout.lineAt(layout.lineCount() - 1);
    const int end = last.textStart() + last.textLength();
    if (end < text_.size()) {
      const QFontMetricsF fm(font_);
      const QString tail = fm.elidedText(text_.mid(last.textStart()), Qt::ElideRight, width());
      shown = text_.left(last.textStart()) + tail;
      layout.setText(shown);
      h = layOut(layout, width(), maxLines_, &used);
    }
  }
  qreal top = 0;
  if (alignment_ & Qt::AlignVCenter) top = (height() - h) / 2;
  if (alignment_ & Qt::AlignBottom) top = height() - h;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    qreal left = 0;
    if (alignment_ & Qt::AlignHCenter) left = (width() - line.naturalTextWidth()) / 2;
    if (alignment_ & Qt::AlignRight) left = width() - line.naturalTextWidth();
    line.draw(&p, QPointF(left, top));
  }
}

}  // namespace palvex
