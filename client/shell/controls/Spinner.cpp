/*
 * Draws the indeterminate circular spinner from a time in milliseconds and provides the clock that
 * drives it. paintSpinner keeps no state: arc length and angle follow from the phase alone, so any
 * widget holding a SpinnerClock can paint one. SpinnerClock wraps a looping QVariantAnimation
 * whose ticks repaint its target and whose current time is the phase. Spinner joins the two in a
 * fixed-size widget whose clock runs only while it is shown.
 */
#include "controls/Spinner.h"

#include <QPainter>
#include <QVariantAnimation>
#include <QtMath>

#include "controls/Accessibility.h"

namespace palvex {

namespace {
constexpr int kCycleMs = 1333 * 4;
}

void paintSpinner(QPainter& painter, const QRectF& box, const QColor& color, qreal stroke, qint64 phase) {
  // The arc grows and shrinks while the whole indicator turns, like the toolkit's own spinner.
  const qreal t = qreal(phase % 1333) / 1333.0;
  const qreal turns = qreal(phase % kCycleMs) / kCycleMs;
  // Cubic ease-in-out over 0..1. The head grows 0 to 270 degrees in the first half of a 1333 ms
  // cycle, the tail in the second: at t = 0.25 the sweep is 135, at 0.5 it is 270, at 0.75 it is
  // 135 again.
  const auto ease = [](qreal x) { return x < 0.5 ? 4 * x * x * x : 1 - std::pow(-2 * x + 2, 3) / 2; };
  const qreal head = ease(qMin(1.0, t * 2)) * 270;
  const qreal tail = ease(qMax(0.0, t * 2 - 1)) * 270;
  const qreal sweep = qMax(10.0, head - tail);
  // Three turns per 5332 ms plus 270 degrees per finished cycle, so each arc starts where the last
  // one's tail stopped; the wrap of `turns` jumps by 1080 degrees, whole turns, so no jump shows.
  const qreal start = turns * 360 * 3 + tail + (phase / 1333) * 270;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, stroke);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Inset by half the stroke so the pen stays inside the box.
  const QRectF arc = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  // Qt angles are sixteenths of a degree, counter-clockwise from three o'clock; negating and
  // adding 90 degrees starts at twelve and runs clockwise.
  painter.drawArc(arc, int(-(start)*16) + 90 * 16, int(-sweep * 16));
  painter.restore();
}

SpinnerClock::SpinnerClock(QWidget* target)
    : QObject(target), target_(target), animation_(new QVariantAnimation(this)) {
  animation_->setStartValue(0);
  // Three cycles long: when the loop restarts at 0, the dropped 12 cycles of 270 degrees add up to
  // whole turns, so the arc does not jump.
  animation_->setEndValue(kCycleMs * 3);
  animation_->setDuration(kCycleMs * 3);
  animation_->setLoopCount(-1);
  // The connection's context is the target, so ticks stop reaching it once it is gone.
  connect(animation_, &QVariantAnimation::valueChanged, target_, [this] { target_->update(); });
}

void SpinnerClock::setRunning(bool running) {
  // A repeated call in the current state does nothing, so the phase is not reset.
  if (running == isRunning()) return;
  if (running) {
    animation_->start();
  } else {
    animation_->stop();
  }
}

bool SpinnerClock::isRunning() const { return animation_->state() == QAbstractAnimation::Running; }

qint64 SpinnerClock::phase() const { return animation_->currentTime(); }

Spinner::Spinner(qreal diameter, qreal stroke, const QColor& color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), stroke_(stroke), color_(color), clock_(new SpinnerClock(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  // An indeterminate progress bar, as a busy QProgressBar reads; the text beside it says what
  // is in progress.
  describe(this, QAccessible::ProgressBar, {})->busy = [] { return true; };
}

void Spinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

QSize Spinner::sizeHint() const { return {qCeil(diameter_), qCeil(diameter_)}; }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSpinner(p, QRectF(0, 0, diameter_, diameter_), color_, stroke_, clock_->phase());
}

// The clock runs only while the widget is shown.
void Spinner::showEvent(QShowEvent*) { clock_->setRunning(true); }

void Spinner::hideEvent(QHideEvent*) { clock_->setRunning(false); }

}  // namespace palvex
