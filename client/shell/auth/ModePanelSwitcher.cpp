/*
 * Keeps a list of keyed child panels and shows one at a time. `showPanel` takes pictures of the
 * leaving and entering panels, hides both, and starts a 400 ms animation whose value `paintEvent`
 * uses to fade and slide the two pictures. When the animation ends, the pictures are dropped and
 * the real current panel is shown again. `progress_`, `currentKey_`, `direction_` and the two
 * pictures are shared by `showPanel`, the animation handlers and `paintEvent`. The height is the
 * tallest panel's height at the given width.
 */
#include "auth/ModePanelSwitcher.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

namespace palvex {

namespace {

// Length of one change of panel; over this time the animation value runs from 0 to 1.
constexpr int kDurationMs = 400;

// A single cubic Bézier segment from (0,0) to (1,1), bent by the two control points given.
QEasingCurve bezier(QPointF c1, QPointF c2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
  return curve;
}

const QEasingCurve& switchCurve() {
  // The control points are symmetric about (0.5, 0.5), so the curve gives 0.5 at 0.5. Built once,
  // on first use.
  static const QEasingCurve curve = bezier({0.42, 0.0}, {0.58, 1.0});
  return curve;
}

const QEasingCurve& slideCurve() {
  // With control points (0.15, 0.85) and (0.85, 0.15), the curve is steep at both ends and flat in
  // the middle.
  static const QEasingCurve curve = bezier({0.15, 0.85}, {0.85, 0.15});
  return curve;
}

}  // namespace

// Any value other than left gives the right text.
QString toString(SlideDirection direction) {
  return direction == SlideDirection::left ? QStringLiteral("SlideDirection.left")
                                           : QStringLiteral("SlideDirection.right");
}

// A translucent background lets what lies behind show around the moving pictures. The
// height-for-width policy makes layouts ask `heightForWidth`.
ModePanelSwitcher::ModePanelSwitcher(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  animation_->setDuration(kDurationMs);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  // Each step stores the value and repaints; `paintEvent` reads `progress_`, not the animation.
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toReal();
    update();
  });
  // At the end, progress is pinned to 1 and the pictures are released. The current panel is shown,
  // and the geometry is updated because the size hint follows that panel.
  connect(animation_, &QVariantAnimation::finished, this, [this] {
    progress_ = 1;
    leaving_ = nullptr;
    leavingShot_ = QPixmap();
    enteringShot_ = QPixmap();
    if (QWidget* p = panel(currentKey_)) p->show();
    updateGeometry();
    update();
  });
}

// The first panel added becomes the current key and stays shown; later ones start hidden. Adding a
// key that already exists adds a second entry, and `panel()` only ever finds the first.
void ModePanelSwitcher::addPanel(const QString& key, QWidget* panel) {
  panel->setParent(this);
  panels_.append({key, panel});
  if (currentKey_.isEmpty()) {
    currentKey_ = key;
    panel->show();
  } else {
    panel->hide();
  }
  layoutPanels();
  updateGeometry();
}

// A linear search that returns the first entry with the key, or null when there is none.
QWidget* ModePanelSwitcher::panel(const QString& key) const {
  for (const auto& [k, p] : panels_) {
    if (k == key) return p;
  }
  return nullptr;
}

// Opacity follows the ease-in-out curve: 0 at value 0, 0.5 at 0.5, 1 at 1.
qreal ModePanelSwitcher::panelOpacity(qreal animationValue) { return switchCurve().valueForProgress(animationValue); }

// The value is eased twice and scaled to 0.3 of the width. For `right`: value 0 gives slide 0 and
// offset 0.3; value 0.5 gives about 0.15; value 1 gives 0. For `left` the signs flip.
qreal ModePanelSwitcher::panelOffset(qreal animationValue, SlideDirection direction) {
  const qreal slide = slideCurve().valueForProgress(switchCurve().valueForProgress(animationValue));
  return (direction == SlideDirection::right ? 0.3 : -0.3) * (1 - slide);
}

// An unknown key, or the key already shown, does nothing. A running change is jumped to its end
// first, so its end handler runs before the new state is set.
void ModePanelSwitcher::showPanel(const QString& key, SlideDirection direction) {
  QWidget* entering = panel(key);
  if (!entering || key == currentKey_) return;
  if (isTransitioning()) finishTransition();
  QWidget* leaving = panel(currentKey_);
  direction_ = direction;
  currentKey_ = key;
  leaving_ = leaving;
  // The panels are laid out at the current width before they are grabbed, so the pictures have
  // their final size.
  layoutPanels();
  // Drawn from pictures while they move; the real panels return when the change has ended.
  leavingShot_ = leaving ? leaving->grab() : QPixmap();
  // The entering panel is still hidden; polishing it first makes its picture carry its style.
  entering->ensurePolished();
  enteringShot_ = entering->grab();
  if (leaving) leaving->hide();
  entering->hide();
  progress_ = 0;
  updateGeometry();
  // Stopping first makes `start` begin again from value 0.
  animation_->stop();
  animation_->start();
  update();
}

bool ModePanelSwitcher::isTransitioning() const { return animation_->state() == QAbstractAnimation::Running; }

// Setting the time to the full duration ends the animation as a natural end would, so `finished`
// runs.
void ModePanelSwitcher::finishTransition() {
  if (!isTransitioning()) return;
  animation_->setCurrentTime(animation_->duration());
}

// A null panel is 0 tall.
int ModePanelSwitcher::panelHeight(QWidget* p, int w) const {
  if (!p) return 0;
  if (p->hasHeightForWidth()) return p->heightForWidth(w);
  return p->sizeHint().height();
}

// As tall as the tallest panel in either mode: a page that centres its content would otherwise
// move everything above the switcher whenever the mode changes.
int ModePanelSwitcher::heightForWidth(int w) const {
  int h = 0;
  for (const auto& entry : panels_) h = std::max(h, panelHeight(entry.second, w));
  return h;
}

// The width comes from the current panel's hint. Before the first layout, when the width is 0, the
// height is computed at that hinted width.
QSize ModePanelSwitcher::sizeHint() const {
  QSize s(0, 0);
  if (QWidget* p = panel(currentKey_)) s = p->sizeHint();
  return {s.width(), heightForWidth(width() > 0 ? width() : s.width())};
}

// With no current panel, the hint is an invalid size.
QSize ModePanelSwitcher::minimumSizeHint() const {
  QWidget* p = panel(currentKey_);
  return p ? QSize(p->minimumSizeHint().width(), heightForWidth(width() > 0 ? width() : p->sizeHint().width()))
           : QSize();
}

// Every panel, shown or hidden, gets the full width and its own height at that width, anchored at
// the top left.
void ModePanelSwitcher::layoutPanels() {
  for (const auto& [k, p] : panels_) p->setGeometry(0, 0, width(), panelHeight(p, width()));
}

void ModePanelSwitcher::resizeEvent(QResizeEvent*) { layoutPanels(); }

// Between changes nothing is painted here; the shown panel paints itself as a child.
void ModePanelSwitcher::paintEvent(QPaintEvent*) {
  if (!isTransitioning()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const auto draw = [&](const QPixmap& shot, qreal value) {
    if (shot.isNull()) return;
    // Logical width: for example, a 600-pixel picture at ratio 2 is 300 wide.
    const qreal w = shot.width() / shot.devicePixelRatio();
    p.setOpacity(panelOpacity(value));
    // Centred in the height of the two, like panels stacked on their centres.
    const qreal top = (height() - shot.height() / shot.devicePixelRatio()) / 2;
    // The offset is a fraction of the logical width: 0.15 × 300 puts the picture 45 to the right.
    p.drawPixmap(QPointF(panelOffset(value, direction_) * w, top), shot);
  };
  // The leaving panel runs the same transition backwards.
  draw(leavingShot_, 1 - progress_);
  draw(enteringShot_, progress_);
}

}  // namespace palvex
