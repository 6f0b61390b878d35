/*
 * Draws a pill-shaped track with a gradient thumb that slides between the left ("Log In") and
 * right ("Sign Up") halves. Taps, Left and Right keys and accessibility actions all go through
 * choose, which only reports the wanted mode to the callback. The switch moves only when its owner
 * calls setLoginMode. setLoginMode animates position_ over 400 ms from wherever it is now to 0 or
 * 1, and paintEvent places the thumb from position_. With no callback set, the switch reports
 * itself unavailable and ignores input.
 */
#include "auth/AuthModeSwitch.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "controls/Accessibility.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

constexpr int kTrackHeight = 55;
constexpr qreal kTrackRadius = 40;
constexpr qreal kThumbRadius = 36;
constexpr qreal kInset = 4;

// Overshoots slightly at both ends.
QEasingCurve thumbCurve() {
  // Control-point y values below 0 and above 1 make the eased value dip under 0 and run past 1, so
  // the thumb overshoots slightly at each end before settling.
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.68, -0.55), QPointF(0.265, 1.55), QPointF(1, 1));
  return curve;
}

}  // namespace

AuthModeSwitch::AuthModeSwitch(bool isLoginMode, QWidget* parent)
    : QWidget(parent), isLoginMode_(isLoginMode), position_(isLoginMode ? 0 : 1), move_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(kTrackHeight);
  setCursor(Qt::PointingHandCursor);
  // Two tabs, as a segmented switch reads: "Log In" and "Sign Up", the shown one selected;
  // unavailable while the switch ignores taps. Left and Right choose from the keyboard.
  AccessibleTraits* traits = describe(this, QAccessible::PageTabList, {});
  // Availability follows the callback, the same test the tap and key handlers use.
  traits->enabled = [this] { return acceptsTaps(); };
  traits->focusRadius = kTrackRadius;
  for (const bool login : {true, false}) {
    traits->items.push_back(AccessibleTraits::Item{
        [login] { return login ? QStringLiteral("Log In") : QStringLiteral("Sign Up"); },
        [this, login] { return isLoginMode_ == login; }, [this, login] { choose(login); },
        [this, login] {
          // The tab rectangles split the width the same way paint does, with the odd pixel going
          // to the right: at width 301 the left tab is 150 px wide and the right tab is 151 px
          // wide, starting at x = 150.
          return login ? QRect(0, 0, width() / 2, height()) : QRect(width() / 2, 0, width() - width() / 2, height());
        }});
  }
  // The activation given to takeKeyboard chooses the mode already shown, so it reports that mode
  // again without flipping it.
  takeKeyboard(
      this, [this] { choose(isLoginMode_); }, [this] { return acceptsTaps(); }, kTrackRadius);
  move_->setDuration(400);
  move_->setEasingCurve(thumbCurve());
  // Each frame stores the eased value and repaints; because of the overshoot the value can lie
  // slightly outside 0..1.
  connect(move_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    position_ = v.toReal();
    update();
  });
}

void AuthModeSwitch::setLoginMode(bool isLoginMode) {
  // An unchanged mode returns here, so no accessibility event or animation runs.
  if (isLoginMode == isLoginMode_) return;
  isLoginMode_ = isLoginMode;
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.selected = true;
    // Sends a selected-state change for both tabs, because one tab gains selection and the other
    // loses it.
    for (int i : {0, 1}) {
      QAccessibleStateChangeEvent event(this, changed);
      event.setChild(i);
      QAccessible::updateAccessibility(&event);
    }
  }
  move_->stop();
  // Starting from the current position lets a reversal in mid-move turn back smoothly instead of
  // jumping.
  move_->setStartValue(position_);
  move_->setEndValue(isLoginMode ? 0.0 : 1.0);
  move_->start();
  update();
}

qreal AuthModeSwitch::thumbWidth() const {
  const qreal available = width() - 2 * kInset;
  // Half the inner width less 10, but at least 40: a 300 px switch gives (300 − 8) / 2 − 10 = 136.
  return std::max(40.0, available / 2 - 10);
}

qreal AuthModeSwitch::thumbLeft() const {
  const qreal half = (width() - 2 * kInset) / 2;
  // The thumb sits centred in its half; the eased position can run a little past either half.
  const qreal centre = kInset + half / 2 + position_ * half;
  return centre - thumbWidth() / 2;
}

bool AuthModeSwitch::isMoving() const { return move_->state() == QAbstractAnimation::Running; }

QSize AuthModeSwitch::sizeHint() const { return {300, kTrackHeight}; }
QSize AuthModeSwitch::minimumSizeHint() const { return {120, kTrackHeight}; }

void AuthModeSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half a pixel so the 1 px outline falls on whole pixels.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(colors::cardOutline, 1));
  p.setBrush(colors::cardFill);
  p.drawRoundedRect(track, kTrackRadius, kTrackRadius);

  const QRectF thumb(thumbLeft(), kInset, thumbWidth(), height() - 2 * kInset);
  QLinearGradient gradient(thumb.topLeft(), thumb.topRight());
  gradient.setColorAt(0, QColor(0x3B, 0x4B, 0x9B));
  gradient.setColorAt(1, colors::secondary);
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(thumb, kThumbRadius, kThumbRadius);

  p.setFont(makeFont(fonts::exo, 16, 600));
  const QRectF left(0, 0, width() / 2.0, height());
  const QRectF right(width() / 2.0, 0, width() / 2.0, height());
  // The selected label is white and the other uses the secondary text colour; the colours switch
  // at once while the thumb is still moving.
  p.setPen(isLoginMode_ ? colors::white : colors::textSecondary);
  p.drawText(left, Qt::AlignCenter, QStringLiteral("Log In"));
  p.setPen(isLoginMode_ ? colors::textSecondary : colors::white);
  p.drawText(right, Qt::AlignCenter, QStringLiteral("Sign Up"));
}

void AuthModeSwitch::mousePressEvent(QMouseEvent* event) {
  // Ignored when there is no callback; a press on the left half chooses login.
  if (event->button() != Qt::LeftButton || !onChanged_) return;
  choose(event->position().x() < width() / 2.0);
}

void AuthModeSwitch::keyPressEvent(QKeyEvent* event) {
  const bool left = event->key() == Qt::Key_Left;
  const bool right = event->key() == Qt::Key_Right;
  // Other keys, and arrows pressed with modifiers, are passed to the base handler.
  if ((!left && !right) || event->modifiers() != Qt::NoModifier) {
    QWidget::keyPressEvent(event);
    return;
  }
  // "Log In" is the left half, also in right-to-left text, where the halves are painted the same.
  choose(left);
}

void AuthModeSwitch::choose(bool login) {
  // Does nothing without a callback, which is how a busy login page keeps the switch still.
  if (!onChanged_) return;
  // Copied: the callback may replace the switch's callback while it runs.
  const OnChanged callback = onChanged_;
  callback(login);
}

}  // namespace palvex
