#include "controls/AnimatedBackground.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <tuple>

#include "controls/Decoration.h"
#include "controls/WindowCover.h"

namespace palvex {

namespace {

constexpr int kParticleCount = 15;

}  // namespace

bool AnimatedBackground::heldStill_ = false;

AnimatedBackground::AnimatedBackground(QWidget* parent)
    : QWidget(parent),
      random_(QRandomGenerator::global()->generate()),
      particlePainter_(particles_),
      animation_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  markDecoration(this);
  for (int i = 0; i < kParticleCount; ++i) particles_.append(makeParticle(random_));
  // 0 to 1 in 12 s and back in 12 s, without end.
  animation_->setStartValue(0.0);
  animation_->setKeyValueAt(0.5, 1.0);
  animation_->setEndValue(0.0);
  animation_->setDuration(24000);
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (!heldStill_) motion_ = v.toReal();
    frame();
  });
  // Uncovered, the window shows the motion again from where it stood.
  connect(&WindowCover::instance(), &WindowCover::coverChanged, this, [this] {
    if (animation_->state() == QAbstractAnimation::Paused && isVisible() && windowShowing()) animation_->resume();
  });
}

AnimatedBackground::~AnimatedBackground() = default;

AnimatedBackground* AnimatedBackground::fillBehind(QWidget* host) {
  auto* background = new AnimatedBackground(host);
  background->setGeometry(host->rect());
  background->lower();
  host->installEventFilter(background);
  return background;
}

bool AnimatedBackground::isAnimating() const { return animation_->state() == QAbstractAnimation::Running; }

// Tools that set the picture by hand repaint it whole.
void AnimatedBackground::setMotion(qreal value) {
  motion_ = value;
  glowMotion_ = value;
  lastAsked_.reset();
  update();
}

void AnimatedBackground::setParticles(const QList<BackgroundParticle>& particles) {
  particles_ = particles;
  lastAsked_.reset();
  update();
}

void AnimatedBackground::showEvent(QShowEvent*) {
  lastAsked_.reset();
  glowMotion_ = motion_;
  watchWindow();
  if (animation_->state() == QAbstractAnimation::Paused) {
    if (windowShowing()) animation_->resume();
  } else if (animation_->state() == QAbstractAnimation::Stopped) {
    animation_->start();
  }
}

// Paused rather than stopped, so the motion goes on from where it stood when shown again.
void AnimatedBackground::hideEvent(QHideEvent*) {
  if (animation_->state() == QAbstractAnimation::Running) animation_->pause();
  frame_ = QImage();
}

void AnimatedBackground::watchWindow() {
  QWindow* handle = window()->windowHandle();
  if (handle != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = handle;
    if (handle) handle->installEventFilter(this);
  }
  // The native window may come after the QWindow, and is made anew when some of the window's
  // flags change; each one is asked for once.
  if (handle && handle->handle() && handle->winId() != coverWatched_ && WindowCover::instance().watch(handle)) {
    coverWatched_ = handle->winId();
  }
}

// A window that is minimised, unmapped, not yet on screen or wholly under other windows shows
// nothing, so it gets no frames.
bool AnimatedBackground::windowShowing() const {
  const QWindow* handle = window()->windowHandle();
  return !handle || (handle->isExposed() && !WindowCover::instance().isCovered(handle));
}

bool AnimatedBackground::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == parent()) {
    setGeometry(parentWidget()->rect());
    lower();
  } else if (event->type() == QEvent::Expose && watched == watchedWindow_) {
    if (watchedWindow_->isExposed() && animation_->state() == QAbstractAnimation::Paused && isVisible()) {
      animation_->resume();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void AnimatedBackground::paintLayers(QPainter& painter, QSizeF size, qreal dpr) {
  if (size.isEmpty()) return;
  if (!layers_.matches(size, dpr)) layers_.rebuild(size, dpr, hexagonPainter_);
  paintBackdropLayers(painter, layers_, glowMotion_, particlePainter_);
}

void AnimatedBackground::renderFrame(QPainter& painter, QSizeF size, qreal dpr) {
  for (BackgroundParticle& p : particles_) moveParticle(p);
  paintLayers(painter, size, dpr);
}

// The layers of this size and scale put together in `target` (device pixels) inside `region`.
bool AnimatedBackground::compose(QImage& target, const QRegion& region) {
  if (size().isEmpty()) return false;
  const qreal dpr = devicePixelRatioF();
  if (!layers_.matches(size(), dpr)) layers_.rebuild(size(), dpr, hexagonPainter_);
  return compositor_.compose(target, region, layers_, glowMotion_, particlePainter_, particles_.size());
}

// One step of the motion: the particles move, and the widget system is asked to repaint where
// the picture changed.
void AnimatedBackground::frame() {
  if (!isVisible()) return;
  watchWindow();
  if (!windowShowing()) {
    // Nothing shows the frames; the motion waits where it stands until the window is back.
    animation_->pause();
    return;
  }
  if (!heldStill_) {
    for (BackgroundParticle& p : particles_) moveParticle(p);
  }
  ++framesDrawn_;
  const qreal dpr = devicePixelRatioF();
  // The change regions read the glows' rows, which are those of this size and scale.
  if (!layers_.matches(size(), dpr)) layers_.rebuild(size(), dpr, hexagonPainter_);
  // The glows follow the motion in steps of a few units (see kGlowStep).
  const auto [shown1, shown2] = layers_.glowCorners(glowMotion_);
  const auto [due1, due2] = layers_.glowCorners(motion_);
  auto drift = [](QPointF from, QPointF to) {
    const QPointF d = to - from;
    return qMax(qAbs(d.x()), qAbs(d.y()));
  };
  const bool glowStep = qMax(drift(shown1, due1), drift(shown2, due2)) >= kGlowStep;
  if (glowStep) glowMotion_ = motion_;
  // A frame that only moves the particles waits for the next one (see kParticleRepaintMs); the
  // region asked for then holds both, since it is worked out from the last picture asked for.
  if (!glowStep && lastAsked_ && asked_.isValid() && asked_.elapsed() < kParticleRepaintMs) {
    lastPart_ = QRegion();
    return;
  }
  BackdropFrame now = frameAsItStands();
  const bool comparable = lastAsked_ && lastAsked_->size == now.size && lastAsked_->dpr == now.dpr;
  lastPart_ = comparable ? toUnits(changedSince(*lastAsked_, now, layers_.glow1, layers_.glow2), dpr) & rect()
                         : QRegion(rect());
  lastAsked_ = std::move(now);
  if (!lastPart_.isEmpty()) {
    update(lastPart_);
    asked_.start();
  }
}

BackdropFrame AnimatedBackground::frameAsItStands() const {
  BackdropFrame frame;
  frame.dpr = devicePixelRatioF();
  frame.size = deviceSize(size(), frame.dpr);
  std::tie(frame.glowAt1, frame.glowAt2) = layers_.glowPixels(glowMotion_);
  for (const BackgroundParticle& p : particles_) {
    const ParticlePlace place = placeParticle(p, size(), frame.dpr);
    frame.particles.append(QRect(place.at, QSize(place.side(), place.side())));
    frame.phases.append(place.phaseY * kParticlePhases + place.phaseX);
  }
  return frame;
}

void AnimatedBackground::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const qreal dpr = devicePixelRatioF();
  if (size().isEmpty()) return;
  const QSize pixels = deviceSize(size(), dpr);
  if (frame_.size() != pixels) frame_ = QImage(pixels, QImage::Format_RGB32);
  const QRegion region = toDevicePixels(e->region(), dpr) & frame_.rect();
  if (compose(frame_, region)) {
    // Opaque pixels: copied, not blended, each onto the device pixel it was put together for.
    inDevicePixels(p, dpr);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : region) p.drawImage(r.topLeft(), frame_, r);
    return;
  }
  paintLayers(p, size(), dpr);
}

}  // namespace palvex
