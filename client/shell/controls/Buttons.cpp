/*
 * Implements a gradient button with an animated drop shadow, a sheen that sweeps back and forth
 * while hovered, a slight shrink while pressed and a spinner while working. GlowButton's
 * constructor wires three QVariantAnimations whose values feed glow_ and scale_ into the
 * DropShadow and trigger repaints; paintEvent reads those values together with the sheen.
 * Subclasses answer isWorking, acceptsPointer and contentOpacity, and must call refreshWorking
 * whenever those answers may change, so the spinner, shadow, picture and accessible state follow.
 * PrimaryButton calls a plain callback, while SecondaryButton awaits a coroutine and shows itself
 * working until it settles.
 */
#include "controls/Buttons.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QtMath>
#include <cmath>

#include "controls/Accessibility.h"
#include "controls/Async.h"
#include "controls/DropShadow.h"
#include "controls/Face.h"
#include "controls/Spinner.h"
#include "controls/Theme.h"

namespace palvex {

namespace {

const QColor kGradientLeft{0x3B, 0x4B, 0x9B};
constexpr qreal kCornerRadius = 32;

// An empty optional and an infinite value both mean the button takes whatever width the layout
// gives it.
bool unbounded(const std::optional<qreal>& width) { return !width || std::isinf(*width); }

// The second control point's y of 1.275 makes the curve overshoot its end value before it settles,
// so a press briefly shrinks past its target.
QEasingCurve easeOutBack() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.175, 0.885), QPointF(0.32, 1.275), QPointF(1, 1));
  return curve;
}

}  // namespace

GlowButton::GlowButton(ButtonDesign design, QWidget* parent)
    : QWidget(parent),
      design_(std::move(design)),
      sheen_(new QVariantAnimation(this)),
      glowAnimation_(new QVariantAnimation(this)),
      scaleAnimation_(new QVariantAnimation(this)),
      shadow_(new DropShadow(this, kCornerRadius)),
      spinner_(new SpinnerClock(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::TabFocus);
  // Read as a push button: its caption, a press that does what a tap does, unavailable while it
  // ignores taps and busy while it works.
  AccessibleTraits* traits = describe(
      this, QAccessible::Button, [this] { return design_.label; }, [this] { tapped(); });
  traits->enabled = [this] { return acceptsPointer() && !isWorking(); };
  traits->busy = [this] { return isWorking(); };
  traits->leaf = true;
  traits->focusRadius = kCornerRadius;
  // The height is always fixed, rounded up from the design; for example 40.5 becomes 41, and only
  // an unbounded button may stretch sideways.
  if (unbounded(design_.width)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(qCeil(design_.height));
  } else {
    setFixedSize(qCeil(*design_.width), qCeil(design_.height));
  }

  sheen_->setStartValue(0.0);
  sheen_->setEndValue(1.0);
  sheen_->setDuration(500);
  connect(sheen_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // Back and forth without end while hovered.
  connect(sheen_, &QVariantAnimation::finished, this, [this] {
    // After the pointer leaves, a finished pass is not restarted; leaveEvent has already stopped
    // and rewound it.
    if (!hovered_) return;
    sheenForward_ = !sheenForward_;
    sheen_->setDirection(sheenForward_ ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
    sheen_->start();
  });

  glowAnimation_->setDuration(200);
  connect(glowAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    glow_ = v.toReal();
    updateGlow();
  });

  scaleAnimation_->setDuration(100);
  scaleAnimation_->setEasingCurve(easeOutBack());
  connect(scaleAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toReal();
    // shadow_ is a QPointer because the shadow belongs to the button's parent, which may destroy
    // it first; the call is then skipped.
    if (shadow_) shadow_->setShapeScale(scale_);
    update();
  });

  // Sets the first shadow layers; with glow_ at 0, only the resting layer has any opacity.
  updateGlow();
  spinner_->setRunning(design_.busy);
}

// The shadow is a child of the button's parent rather than of the button, so it is deleted here; a
// null QPointer makes this delete do nothing.
GlowButton::~GlowButton() { delete shadow_; }

QSize GlowButton::sizeHint() const {
  // Without a fixed width, the button suggests 200 units but accepts any width down to 0 (see
  // minimumSizeHint).
  return {unbounded(design_.width) ? 200 : qCeil(*design_.width), qCeil(design_.height)};
}

QSize GlowButton::minimumSizeHint() const {
  return {unbounded(design_.width) ? 0 : qCeil(*design_.width), qCeil(design_.height)};
}

void GlowButton::setBusy(bool busy) {
  if (design_.busy == busy) return;
  design_.busy = busy;
  refreshWorking();
}

void GlowButton::setLabel(const QString& label) {
  if (design_.label == label) return;
  design_.label = label;
  update();
  accessibleNameChanged(this);
}

void GlowButton::refreshWorking() {
  spinner_->setRunning(isWorking());
  updateGlow();
  update();
  // Both flags are reported as changed because busy follows isWorking and disabled follows
  // acceptsPointer, and either may have moved.
  QAccessible::State changed;
  changed.busy = true;
  changed.disabled = true;
  accessibleStateChanged(this, changed);
}

qreal GlowButton::sheenValue() const { return sheen_->currentValue().toReal(); }

bool GlowButton::isSheenRunning() const { return sheen_->state() == QAbstractAnimation::Running; }

void GlowButton::updateGlow() {
  const qreal op = contentOpacity();
  // Two layers cross-fade with glow_. At 0 only the 0x55 layer with blur 12 shows, offset 4 down.
  // At 1 only the 0x77 layer with blur 18 shows, offset 6. At 0.5 both show at half opacity,
  // offset 5. Both are scaled by contentOpacity.
  const qreal dy = 4 + 2 * glow_;
  QColor normal = kGradientLeft;
  normal.setAlpha(0x55);
  QColor hovered = kGradientLeft;
  hovered.setAlpha(0x77);
  if (shadow_) shadow_->setLayers({{normal, dy, 12, (1 - glow_) * op}, {hovered, dy, 18, glow_ * op}});
}

void GlowButton::enterEvent(QEnterEvent*) {
  // A button that ignores the pointer neither glows nor shows the sheen, and hovered_ stays as it
  // was.
  if (!acceptsPointer()) return;
  hovered_ = true;
  // A stopped animation starts again from 0, so a finished pass never resumes at its end.
  sheen_->stop();
  sheenForward_ = true;
  sheen_->setDirection(QAbstractAnimation::Forward);
  sheen_->start();
  glowAnimation_->stop();
  glowAnimation_->setStartValue(glow_);
  glowAnimation_->setEndValue(1.0);
  glowAnimation_->start();
  update();
}

void GlowButton::leaveEvent(QEvent*) {
  if (!acceptsPointer()) return;
  hovered_ = false;
  sheen_->stop();
  // Rewound to the start so that sheenValue reads 0 until the next hover starts a fresh pass.
  sheen_->setCurrentTime(0);
  sheenForward_ = true;
  glowAnimation_->stop();
  // Starting from the current glow_ lets a leave during the entry fade turn back from where it
  // stands instead of jumping.
  glowAnimation_->setStartValue(glow_);
  glowAnimation_->setEndValue(0.0);
  glowAnimation_->start();
  update();
}

void GlowButton::setPressed(bool pressed) {
  pressed_ = pressed;
  scaleAnimation_->stop();
  // The scale animates from wherever it is toward 0.97 or 1.0, so a quick release reverses the
  // shrink midway.
  scaleAnimation_->setStartValue(scale_);
  scaleAnimation_->setEndValue(scaleTarget());
  scaleAnimation_->start();
}

void GlowButton::mousePressEvent(QMouseEvent* e) {
  if (!acceptsPointer() || e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  setPressed(true);
}

void GlowButton::mouseReleaseEvent(QMouseEvent* e) {
  if (!acceptsPointer() || e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  // The press scale is undone on every release, but only a release inside the button counts as a
  // tap.
  const bool inside = rect().contains(e->position().toPoint());
  setPressed(false);
  if (inside) tapped();
}

// Stops the spinner while hidden; paintEvent starts it again on the next paint if the button is
// still working.
void GlowButton::hideEvent(QHideEvent*) { spinner_->setRunning(false); }

void GlowButton::paintEvent(QPaintEvent*) {
  if (isWorking() && !spinner_->isRunning()) spinner_->setRunning(true);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setOpacity(contentOpacity());
  const QRectF bar = rect();
  p.translate(bar.center());
  // Scaling about the centre makes a pressed bar shrink toward its middle.
  p.scale(scale_, scale_);
  p.translate(-bar.center());

  const QPixmap& face = cachedFace(face_, size(), devicePixelRatioF(), [&](QPainter& f) {
    QPainterPath shape;
    shape.addRoundedRect(bar, kCornerRadius, kCornerRadius);
    QLinearGradient fill(bar.topLeft(), bar.topRight());
    fill.setColorAt(0, kGradientLeft);
    // The gradient runs from kGradientLeft at the left edge to the theme's secondary colour at the
    // right.
    fill.setColorAt(1, colors::secondary);
    f.fillPath(shape, fill);
  });
  // Smooth sampling is turned on only while scaled, because at scale 1 the cached face maps pixel
  // for pixel.
  if (!qFuzzyCompare(scale_, 1.0)) p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawPixmap(bar.topLeft(), face);

  if (hovered_) {
    QPainterPath shape;
    shape.addRoundedRect(bar, kCornerRadius, kCornerRadius);
    p.save();
    p.setClipPath(shape);
    // As the sheen runs from 0 to 1, the band moves from one full width left of the bar to one
    // full width right. At 0.5 it sits exactly over the bar, with its brightest middle at the
    // centre.
    const qreal shift = (2 * sheenValue() - 1) * bar.width();
    const QRectF band = bar.translated(shift, 0);
    QLinearGradient sheen(band.topLeft(), band.topRight());
    sheen.setColorAt(0, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.5, QColor(255, 255, 255, 51));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(band, sheen);
    p.restore();
  }

  // While working, the spinner, 20 units square and centred, replaces the icon and label.
  if (isWorking()) {
    const QRectF box(bar.center() - QPointF(10, 10), QSizeF(20, 20));
    paintSpinner(p, box, colors::white, 2, spinner_->phase());
    return;
  }
  auto paintContent = [&](QPainter& q) {
    const QFont font = makeFont(fonts::exo, design_.fontSize, 700);
    const QFontMetricsF fm(font);
    const qreal textWidth = fm.horizontalAdvance(design_.label);
    const qreal iconPart = design_.icon ? design_.iconSize + 8 : 0;
    // The icon, an 8-unit gap and the label are centred as one group. For example, a 100-unit
    // label with a 24-unit icon starts 66 units left of the centre.
    qreal x = bar.center().x() - (textWidth + iconPart) / 2;
    if (design_.icon) {
      const QRectF iconBox(x, bar.center().y() - design_.iconSize / 2, design_.iconSize, design_.iconSize);
      paintIcon(q, iconBox, *design_.icon, colors::white, design_.iconSize);
      x += iconPart;
    }
    q.setFont(font);
    q.setPen(colors::white);
    q.drawText(QRectF(x, bar.top(), textWidth + 1, bar.height()), Qt::AlignVCenter | Qt::AlignLeft, design_.label);
  };
  if (!qFuzzyCompare(scale_, 1.0)) {
    paintContent(p);  // pressed: painted at the scale it shows, not as a scaled picture
    return;
  }
  // The cache key: the content picture is redrawn only when the label, icon, icon size or font
  // size changes.
  const auto look = std::make_tuple(design_.label, design_.icon, design_.iconSize, design_.fontSize);
  const QPixmap& content = content_.picture(this, look, [&](QPixmap& target) {
    QPainter q(&target);
    q.setRenderHint(QPainter::Antialiasing);
    q.setRenderHint(QPainter::TextAntialiasing);
    paintContent(q);
  });
  p.drawPixmap(0, 0, content);
}

PrimaryButton::PrimaryButton(std::function<void()> onPressed, ButtonDesign design, QWidget* parent)
    : GlowButton(std::move(design), parent), onPressed_(std::move(onPressed)) {
  // Runs again once the derived object exists. During GlowButton's constructor, contentOpacity
  // resolved to the base 1.0, so a button built without a callback gets its 40 % shadow only here.
  refreshWorking();
}

void PrimaryButton::setOnPressed(std::function<void()> onPressed) {
  onPressed_ = std::move(onPressed);
  // An empty callback disables the button, so its look, spinner and accessible state are
  // refreshed.
  refreshWorking();
}

void PrimaryButton::tapped() {
  // Checked here because tapped is also reached through the accessible press action, which
  // bypasses the pointer checks.
  if (isEnabledForInput()) onPressed_();
}

SecondaryButton::SecondaryButton(Action onPressed, ButtonDesign design, QWidget* parent)
    : GlowButton(std::move(design), parent), onPressed_(std::move(onPressed)) {}

void SecondaryButton::setOnPressed(Action onPressed) { onPressed_ = std::move(onPressed); }

void SecondaryButton::tapped() {
  // Taps are ignored while busy, while an earlier run is unfinished or when there is no action, so
  // one button never runs its action twice at once.
  if (design().busy || running_ || !onPressed_) return;
  running_ = true;
  refreshWorking();
  // The button may be gone when the action ends; then nothing of it is touched, while a failure
  // still reaches the report of unhandled errors.
  launchDetached(continueIn(this, settled(onPressed_), [this] {
    running_ = false;
    refreshWorking();
  }));
}

}  // namespace palvex
