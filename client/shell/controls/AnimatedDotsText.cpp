/*
 * Draws a line of text followed by one to four full stops that cycle, driven by a
 * QVariantAnimation running from 0 to 1 every 1200 ms. Each animation value goes through setValue,
 * which repaints only when the number of dots changes. The animation runs only while the widget is
 * shown: showEvent starts it and hideEvent stops it. The size hint always leaves room for four
 * dots, so the line keeps one width while the dots cycle.
 */
#include "controls/AnimatedDotsText.h"

#include <QPainter>
#include <QVariantAnimation>
#include <QtMath>

#include "controls/Accessibility.h"
#include "controls/Theme.h"

namespace palvex {

AnimatedDotsText::AnimatedDotsText(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text), animation_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFont(defaultFont(16));
  // The text without its cycling dots: a screen reader would otherwise repeat it every 0.3 s.
  describe(this, QAccessible::StaticText, [this] { return text_; });
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(1200);
  // A loop count of -1 repeats the animation without end, until hideEvent stops it.
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setValue(v.toReal()); });
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void AnimatedDotsText::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
  accessibleNameChanged(this);
}

// Each quarter of the cycle adds a dot, 300 ms apiece. For example, 0.3 gives floor(1.2) + 1 = 2,
// and 0.99 gives 4. A value of exactly 1 would give 5, so the bound holds it to 4.
int AnimatedDotsText::dotsFor(qreal value) { return qBound(1, int(std::floor(value * 4)) + 1, 4); }

void AnimatedDotsText::setValue(qreal value) {
  const int before = dotsFor(value_);
  value_ = value;
  // Only four of the animation's many ticks per cycle change the count, so only those repaint.
  if (dotsFor(value_) != before) update();
}

QString AnimatedDotsText::shownText() const { return text_ + QString(dotsFor(value_), u'.'); }

bool AnimatedDotsText::isAnimating() const { return animation_->state() == QAbstractAnimation::Running; }

QSize AnimatedDotsText::sizeHint() const {
  const QFontMetrics fm(font());
  // Measured with four dots, the widest form, so the layout never moves as the dots grow.
  return {fm.horizontalAdvance(text_ + QStringLiteral("....")) + 2, fm.height()};
}

void AnimatedDotsText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font());
  p.setPen(colors::white);
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

void AnimatedDotsText::showEvent(QShowEvent*) { animation_->start(); }

void AnimatedDotsText::hideEvent(QHideEvent*) { animation_->stop(); }

}  // namespace palvex
