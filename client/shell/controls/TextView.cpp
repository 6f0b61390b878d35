/*
 * Plain-text widget that wraps at word boundaries, or inside words too long for the line, with an
 * optional cap on lines that ends in an ellipsis. Size queries lay the text out in a throwaway
 * QTextLayout through layOut. paintEvent keeps one layout for the current width in painted_,
 * rebuilt when the width changes or a setter resets it, and when capped replaces the rest of the
 * text from the last line onwards with an elided copy. The lines are drawn into a PaintCache
 * picture keyed by shown text, font, colour, alignment and cap, and the widget blits that picture.
 */
#include "controls/TextView.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

#include "controls/Accessibility.h"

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
  // Breaks at word boundaries, and mid-word only when a single word is wider than the line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  qreal widest = 0;
  int count = 0;
  // Adds lines until the text runs out or the cap is met: with a cap of 2 on text needing four
  // lines it stops after two, returning their summed height.
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
    widest = qMax(widest, line.naturalTextWidth());
    // The count advances only when a cap is set; 0 means no cap.
    if (maxLines > 0 && ++count >= maxLines) break;
  }
  layout.endLayout();
  if (usedWidth) *usedWidth = widest;
  return y;
}

// A line feed in the text starts a new line, as it does in a label.
QString laidText(const QString& text) {
  // Empty text is laid out as one space, so the widget still reports one line's height instead of
  // 0.
  if (text.isEmpty()) return QStringLiteral(" ");
  QString laid = text;
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return laid;
}

}  // namespace

TextView::TextView(const QString& text, TextStyle style, QWidget* parent)
    : QWidget(parent), text_(text), style_(std::move(style)), font_(style_.font()) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  describe(this, QAccessible::StaticText, [this] { return text_; });
}

void TextView::setText(const QString& text) {
  // Unchanged text returns early and keeps any layout text; new text drops it, since its hints
  // would no longer match.
  if (text_ == text) return;
  text_ = text;
  layoutText_.clear();
  painted_.reset();
  updateGeometry();
  update();
  accessibleNameChanged(this);
}

void TextView::setLayoutText(const QString& text) {
  layoutText_ = text;
  painted_.reset();
  updateGeometry();
  update();
}

QString TextView::laidOutText() const { return laidText(layoutText_.isEmpty() ? text_ : layoutText_); }

void TextView::setTextStyle(const TextStyle& style) {
  style_ = style;
  font_ = style_.font();
  painted_.reset();
  updateGeometry();
  update();
}

void TextView::setAlignment(Qt::Alignment alignment) {
  // Alignment does not affect line breaks, so the layout is kept; the picture's key includes
  // alignment and is redrawn.
  alignment_ = alignment;
  update();
}

void TextView::setMaxLines(int lines) {
  maxLines_ = lines;
  painted_.reset();
  updateGeometry();
  update();
}

int TextView::heightForWidth(int width) const {
  QTextLayout layout(laidOutText(), font_);
  // A width of 0 or less is measured as 1 pixel.
  return qCeil(layOut(layout, qMax(1, width), maxLines_, nullptr));
}

QSize TextView::sizeHint() const {
  QTextLayout layout(laidOutText(), font_);
  qreal used = 0;
  // At a width of 1e6 each paragraph takes one line; the hint is the widest line rounded up plus a
  // pixel, and the height respects the cap.
  const qreal h = layOut(layout, 1e6, maxLines_, &used);
  return {qCeil(used) + 1, qCeil(h)};
}

QSize TextView::minimumSizeHint() const {
  const QFontMetrics fm(font_);
  // At most two average characters wide and one line high, so a layout can squeeze the text to
  // wrap.
  return {qMin(sizeHint().width(), fm.averageCharWidth() * 2), fm.height()};
}

void TextView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) {
    // font_ comes from the style, never from the widget's own font; a font change only rebuilds it
    // from the style and drops the layout.
    font_ = style_.font();
    painted_.reset();
  }
  QWidget::changeEvent(e);
}

void TextView::paintEvent(QPaintEvent*) {
  if (!painted_ || paintedWidth_ != width()) {
    const QString laid = laidOutText();
    QString shown = laid;
    painted_ = std::make_unique<QTextLayout>(shown, font_);
    layOut(*painted_, width(), maxLines_, nullptr);
    if (maxLines_ > 0 && painted_->lineCount() > 0) {
      const QTextLine last = painted_->lineAt(painted_->lineCount() - 1);
      // True when the capped lines stop short of the text's end.
      if (last.textStart() + last.textLength() < laid.size()) {
        const QFontMetricsF fm(font_);
        // The start of the last line onward is elided to one line's width: cap 2, a 100-character
        // text whose second line starts at 40 keeps 40 characters and elides the other 60.
        shown = laid.left(last.textStart()) + fm.elidedText(laid.mid(last.textStart()), Qt::ElideRight, width());
        painted_ = std::make_unique<QTextLayout>(shown, font_);
        layOut(*painted_, width(), maxLines_, nullptr);
      }
    }
    paintedWidth_ = width();
  }
  // painted_->text() is the shown, possibly elided text.
  const auto look = std::make_tuple(painted_->text(), font_, style_.color, int(alignment_), maxLines_);
  const QPixmap& picture = painting_.picture(this, look, [this](QPixmap& target) {
    qreal h = 0;
    for (int i = 0; i < painted_->lineCount(); ++i) h += painted_->lineAt(i).height();
    QPainter p(&target);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(style_.color);
    qreal top = 0;
    // Vertical offset uses the total height of the laid lines; AlignBottom is tested last, so it
    // wins over AlignVCenter, as AlignRight does over AlignHCenter below.
    if (alignment_ & Qt::AlignVCenter) top = (height() - h) / 2;
    if (alignment_ & Qt::AlignBottom) top = height() - h;
    for (int i = 0; i < painted_->lineCount(); ++i) {
      const QTextLine line = painted_->lineAt(i);
      qreal left = 0;
      // Horizontal alignment is per line, from each line's natural width.
      if (alignment_ & Qt::AlignHCenter) left = (width() - line.naturalTextWidth()) / 2;
      if (alignment_ & Qt::AlignRight) left = width() - line.naturalTextWidth();
      line.draw(&p, QPointF(left, top));
    }
  });
  QPainter(this).drawPixmap(0, 0, picture);
}

}  // namespace palvex
