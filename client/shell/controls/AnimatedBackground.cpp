#include "controls/AnimatedBackground.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVarLengthArray>
#include <QVariantAnimation>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <tuple>

#include "controls/Blur.h"
#include "controls/Decoration.h"
#include "controls/PixelBlend.h"
#include "controls/Theme.h"
#include "controls/WindowCover.h"

namespace palvex {

namespace {

constexpr qreal kHexRadius = 40;
constexpr qreal kRowStep = 60;
constexpr qreal kNeighbourDistance = 72;
constexpr int kParticleCount = 15;

const QColor kGlow1{0x3B, 0x82, 0xF6, 150};
const QColor kGlow2{0x8B, 0x5C, 0xF6, 120};

// The blends work on blocks of eight pixels; a row whose length is not a multiple of eight would
// finish with pixels done one at a time, which costs as much as a tenth of a frame. The images a
// frame reads and writes in place keep this many pixels of room past each row instead.
constexpr int kBlendSlack = 8;
constexpr int wholeBlocks(int count) { return (count + kBlendSlack - 1) / kBlendSlack * kBlendSlack; }

// The layers, their places and the change regions are all in device pixels: a unit is a
// fraction of a pixel on a scaled screen, and a glow row or particle place measured in one
// system and moved in the other leaves pieces of the old picture standing.
QSize deviceSize(QSizeF units, qreal dpr) { return QSize(qCeil(units.width() * dpr), qCeil(units.height() * dpr)); }

// A painter in which one unit is one device pixel, whatever the scale of its device.
void inDevicePixels(QPainter& painter, qreal dpr) {
  if (dpr != 1) painter.scale(1 / dpr, 1 / dpr);
}

// Every device pixel the units of `region` touch.
QRegion toDevicePixels(const QRegion& region, qreal dpr) {
  if (dpr == 1) return region;
  QRegion pixels;
  for (const QRect& r : region) {
    pixels += QRect(QPoint(qFloor(r.left() * dpr), qFloor(r.top() * dpr)),
                    QPoint(qCeil((r.right() + 1) * dpr) - 1, qCeil((r.bottom() + 1) * dpr) - 1));
  }
  return pixels;
}

// The units that hold every device pixel of `region`, on a grid of units that each fall on a
// whole device pixel (4 units at 125 %, 2 at 150 %). The widget system rounds a region's edges
// that fall inside a device pixel, and rounds them one way for the part of a widget under a
// repaint and another for the whole widget, so a widget's half-covered edge row would show in
// one and not the other; edges on whole device pixels leave nothing to round.
QRegion toUnits(const QRegion& region, qreal dpr) {
  if (dpr == 1) return region;
  int grid = 1;
  while (grid < 8 && std::abs(grid * dpr - std::round(grid * dpr)) > 1e-6) ++grid;
  auto down = [&](int pixel) { return int(std::floor(pixel / dpr / grid + 1e-9)) * grid; };
  auto up = [&](int pixel) { return int(std::ceil(pixel / dpr / grid - 1e-9)) * grid; };
  QRegion units;
  for (const QRect& r : region) {
    units += QRect(QPoint(down(r.left()), down(r.top())), QPoint(up(r.right() + 1) - 1, up(r.bottom() + 1) - 1));
  }
  return units;
}

// std::mt19937's sequence for a seed is fixed by the language standard, so the network is the
// same on every platform and in every run.
double uniform53(std::mt19937& engine) {
  const quint64 a = engine() >> 5;  // 27 bits
  const quint64 b = engine() >> 6;  // 26 bits
  return double(a * 67108864ULL + b) / 9007199254740992.0;
}

// The glow as the design describes it: a circle filled with a centred radial gradient, blurred.
// Its colour is one colour throughout, so the glow is kept as that colour's coverage per pixel
// (a quarter of the bytes a frame reads) and, for drawing through a painter, as the
// premultiplied pixels that coverage gives, which are the same picture.
BackdropGlow blurredGlow(qreal diameter, const QColor& colour, qreal sigma, qreal dpr) {
  BackdropGlow glow;
  glow.pad = qCeil(sigma * 3);
  glow.colour = 0xff000000u | (colour.rgb() & 0xffffffu);
  const qreal side = diameter + 2 * glow.pad;
  // The blur is wide and smooth, so it is worked out at a quarter of the resolution.
  const qreal factor = 0.25;
  const int small = qMax(1, qCeil(side * factor));
  QImage img(small, small, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(factor, factor);
    const QPointF c(side / 2, side / 2);
    QRadialGradient g(c, diameter / 2);
    QColor clear = colour;
    clear.setAlpha(0);
    g.setColorAt(0.2, colour);
    g.setColorAt(0.8, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, diameter / 2, diameter / 2);
  }
  gaussianBlur(img, sigma * factor);
  const QImage full = img.scaled(qCeil(side * dpr), qCeil(side * dpr), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Clear columns to the right let a frame blend whole blocks of eight pixels past a row's end.
  glow.mask = QImage(full.width() + kBlendSlack, full.height(), QImage::Format_Alpha8);
  glow.mask.fill(0);
  glow.pixels = QImage(full.size(), QImage::Format_ARGB32_Premultiplied);
  glow.rows.resize(size_t(full.height()));
  for (int y = 0; y < full.height(); ++y) {
    const auto* in = reinterpret_cast<const quint32*>(full.constScanLine(y));
    auto* coverage = glow.mask.scanLine(y);
    auto* out = reinterpret_cast<quint32*>(glow.pixels.scanLine(y));
    int first = full.width();
    int last = -1;
    for (int x = 0; x < full.width(); ++x) {
      coverage[x] = quint8(in[x] >> 24);
      out[x] = byteMul(glow.colour, coverage[x]);
      if (coverage[x]) {
        first = qMin(first, x);
        last = x;
      }
    }
    glow.rows[size_t(y)] = {first, last + 1};
    if (first <= last) glow.extent |= QRect(first, y, last + 1 - first, 1);
  }
  return glow;
}

}  // namespace

void moveParticle(BackgroundParticle& p) {
  p.x += p.dx;
  p.y += p.dy;
  if (p.x < 0) p.x = 1;
  if (p.x > 1) p.x = 0;
  if (p.y < 0) p.y = 1;
  if (p.y > 1) p.y = 0;
}

BackgroundParticle makeParticle(QRandomGenerator& random) {
  BackgroundParticle p;
  p.x = random.generateDouble();
  p.y = random.generateDouble();
  p.radius = random.generateDouble() * 3.5 + 1.5;
  p.dx = (random.generateDouble() - 0.5) * 0.002;
  p.dy = (random.generateDouble() - 0.5) * 0.002;
  p.colour = random.generateDouble() < 0.5 ? QColor(0x6A, 0x4C, 0x93) : QColor(0x5B, 0x6B, 0xBF);
  p.opacity = random.generateDouble() * 0.5 + 0.4;
  return p;
}

int HexagonNetwork::visibleCount() const { return int(std::count(visible.begin(), visible.end(), true)); }

HexagonNetwork computeHexagonNetwork(qreal width, qreal height) {
  HexagonNetwork net;
  net.spacing = kHexRadius * std::sqrt(3.0);
  net.cols = int(std::ceil(width / net.spacing));
  net.rows = int(std::ceil(height / kRowStep));
  for (int j = 0; j <= net.rows + 1; ++j) {
    for (int l = 0; l <= net.cols + 1; ++l) {
      const qreal x = l * net.spacing + ((j % 2 == 1) ? net.spacing / 2 : 0);
      const qreal y = kRowStep * j + kHexRadius;
      if (x >= -kHexRadius && x <= width + kHexRadius && y >= -kHexRadius && y <= height + kHexRadius) {
        net.centres.emplace_back(x, y);
      }
    }
  }
  const size_t n = net.centres.size();
  std::vector<std::vector<size_t>> neighbours(n);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      const QPointF d = net.centres[a] - net.centres[b];
      if (std::hypot(d.x(), d.y()) < kNeighbourDistance) {
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
      }
    }
  }
  net.visible.assign(n, true);
  std::mt19937 engine(quint32(qint64(width) + qint64(height)));
  std::vector<bool> seen(n);
  for (size_t j = 0; j < n; ++j) {
    if (uniform53(engine) >= 0.4) continue;
    net.visible[j] = false;
    size_t first = n;
    for (size_t t = 0; t < n; ++t) {
      if (net.visible[t]) {
        first = t;
        break;
      }
    }
    if (first == n) continue;
    std::fill(seen.begin(), seen.end(), false);
    std::deque<size_t> queue{first};
    seen[first] = true;
    size_t reached = 1;
    while (!queue.empty()) {
      const size_t c = queue.front();
      queue.pop_front();
      for (size_t nb : neighbours[c]) {
        if (net.visible[nb] && !seen[nb]) {
          seen[nb] = true;
          ++reached;
          queue.push_back(nb);
        }
      }
    }
    const size_t visibleNow = size_t(std::count(net.visible.begin(), net.visible.end(), true));
    if (reached != visibleNow) net.visible[j] = true;
  }
  return net;
}

void HexagonNetworkPainter::paint(QPainter& painter, QSizeF size) {
  if (size != lastSize_ || network_.centres.empty()) {
    network_ = computeHexagonNetwork(size.width(), size.height());
    lastSize_ = size;
  }
  QPainterPath path;
  for (size_t i = 0; i < network_.centres.size(); ++i) {
    if (!network_.visible[i]) continue;
    const QPointF c = network_.centres[i];
    for (int k = 0; k < 6; ++k) {
      const qreal angle = qDegreesToRadians(-30.0 + 60.0 * k);
      const QPointF corner(c.x() + kHexRadius * std::cos(angle), c.y() + kHexRadius * std::sin(angle));
      if (k == 0) {
        path.moveTo(corner);
      } else {
        path.lineTo(corner);
      }
    }
    path.closeSubpath();
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.06)), 1));
  painter.drawPath(path);
  painter.restore();
}

void ParticlePainter::paint(QPainter& painter, QSizeF size, qreal dpr) {
  for (qsizetype i = 0; i < particles_.size(); ++i) {
    const ParticleImage particle = image(i, size, dpr);
    painter.drawImage(particle.at, *particle.cells, particle.cell);
  }
}

namespace {

// Where a particle's image goes: its centre on the grid of phases, the image's top-left device
// pixel and its side, which holds every pixel the circle touches at every phase (antialiasing
// touches only pixels the circle covers a part of).
struct ParticlePlace {
  QPoint at;
  int phaseX = 0;
  int phaseY = 0;
  int pad = 0;
  int side() const { return 2 * pad + 1; }
};

ParticlePlace placeParticle(const BackgroundParticle& p, QSizeF size, qreal dpr) {
  // A device coordinate on the grid: its whole pixel (rounded down, also below 0) and its phase.
  auto onGrid = [](qreal device, int& phase) {
    const qint64 steps = qRound64(device * kParticlePhases);
    const qint64 pixel = qFloor(qreal(steps) / kParticlePhases);
    phase = int(steps - pixel * kParticlePhases);
    return int(pixel);
  };
  ParticlePlace place;
  place.pad = qCeil(p.radius * dpr);
  const int pixelX = onGrid(p.x * size.width() * dpr, place.phaseX);
  const int pixelY = onGrid(p.y * size.height() * dpr, place.phaseY);
  place.at = QPoint(pixelX - place.pad, pixelY - place.pad);
  return place;
}

}  // namespace

ParticleImage ParticlePainter::image(qsizetype index, QSizeF size, qreal dpr) {
  const BackgroundParticle& p = particles_[index];
  if (phases_.size() != size_t(particles_.size())) phases_.resize(size_t(particles_.size()));
  Phases& phases = phases_[size_t(index)];
  const ParticlePlace place = placeParticle(p, size, dpr);
  const int side = place.side();
  if (phases.radius != p.radius || phases.opacity != p.opacity || phases.colour != p.colour.rgba() ||
      phases.dpr != dpr || phases.cells.isNull()) {
    phases = Phases{p.radius, p.opacity, p.colour.rgba(), dpr, QImage()};
    // Every phase at once: one painter for all of them.
    phases.cells = QImage(side * kParticlePhases, side * kParticlePhases, QImage::Format_ARGB32_Premultiplied);
    phases.cells.fill(Qt::transparent);
    // Painted in units, as on the canvas, so the painter scales the circle as it would there;
    // then laid down in device pixels like every other layer.
    phases.cells.setDevicePixelRatio(dpr);
    {
      QPainter painter(&phases.cells);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      QColor c = p.colour;
      c.setAlphaF(float(p.opacity));
      painter.setBrush(c);
      for (int y = 0; y < kParticlePhases; ++y) {
        for (int x = 0; x < kParticlePhases; ++x) {
          const QPointF centre(x * side + place.pad + qreal(x) / kParticlePhases,
                               y * side + place.pad + qreal(y) / kParticlePhases);
          painter.drawEllipse(centre / dpr, p.radius, p.radius);
        }
      }
    }
    phases.cells.setDevicePixelRatio(1);
  }
  return {&phases.cells, QRect(place.phaseX * side, place.phaseY * side, side, side), place.at};
}

// In device pixels.
QRect ParticlePainter::reach(const BackgroundParticle& p, QSizeF size, qreal dpr) {
  const ParticlePlace place = placeParticle(p, size, dpr);
  return QRect(place.at, QSize(place.side(), place.side()));
}

namespace {

bool heldStill = false;

}  // namespace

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
    if (!heldStill) motion_ = v.toReal();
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

void AnimatedBackground::holdStill(bool still) { heldStill = still; }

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

void AnimatedBackground::rebuildLayers(QSizeF size, qreal dpr) {
  layerSize_ = size;
  layerDpr_ = dpr;
  const qreal w = size.width();
  const qreal h = size.height();
  base_ = QImage(deviceSize(size, dpr), QImage::Format_ARGB32_Premultiplied);
  base_.setDevicePixelRatio(dpr);
  {
    QPainter p(&base_);
    const qreal radius = 1.2 * qMin(w, h);
    QRadialGradient g(QPointF(0, 0), radius);
    g.setColorAt(0, colors::backdropTop);
    g.setColorAt(1, colors::backdropBottom);
    p.fillRect(QRectF(0, 0, w, h), g);
    hexagonPainter_.paint(p, size);
  }
  // Opaque everywhere: as an opaque format each frame copies it instead of blending it.
  base_ = base_.convertToFormat(QImage::Format_RGB32);
  base_.setDevicePixelRatio(1);
  // The base is dark grey-blue: red equals green, below 64, and blue lies a few steps above
  // them. A pixel then fits one byte exactly, a quarter of the bytes a frame reads. A base of
  // other colours keeps its full pixels.
  base8_.clear();
  int lowest = 255;
  int highest = -255;
  bool fits = true;
  for (int y = 0; y < base_.height() && fits; ++y) {
    const auto* row = reinterpret_cast<const quint32*>(base_.constScanLine(y));
    for (int x = 0; x < base_.width() && fits; ++x) {
      const int r = qRed(row[x]);
      fits = r == qGreen(row[x]) && r < 64;
      lowest = qMin(lowest, qBlue(row[x]) - r);
      highest = qMax(highest, qBlue(row[x]) - r);
    }
  }
  if (fits && lowest >= 0 && highest - lowest < 4) {
    baseBlueLift_ = lowest;
    base8_.resize(size_t(base_.width()) * size_t(base_.height()) + kBlendSlack);
    for (int y = 0; y < base_.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(base_.constScanLine(y));
      quint8* out = base8_.data() + size_t(y) * size_t(base_.width());
      for (int x = 0; x < base_.width(); ++x) out[x] = packDark(row[x], baseBlueLift_);
    }
  }
  glow1_ = blurredGlow(0.9 * w, kGlow1, 90, dpr);
  glow2_ = blurredGlow(w, kGlow2, 110, dpr);
}

// Where the two glows' images have their top-left corners for motion `a`.
std::pair<QPointF, QPointF> AnimatedBackground::glowCorners(QSizeF size, qreal a) const {
  const qreal w = size.width();
  const qreal h = size.height();
  const QPointF glow1((0.7 + 0.1 * std::sin(2 * M_PI * a)) * w - 0.45 * w,
                      (0.15 + 0.1 * std::cos(2.3 * M_PI * a)) * h - 0.45 * h);
  const QPointF glow2((0.2 + 0.15 * std::sin(1.8 * M_PI * a + M_PI)) * w - 0.5 * w,
                      (0.75 + 0.1 * std::cos(2.1 * M_PI * a)) * h - 0.5 * h);
  return {glow1 - QPointF(glow1_.pad, glow1_.pad), glow2 - QPointF(glow2_.pad, glow2_.pad)};
}

// Every layer is an image in device pixels placed on a whole device pixel, so this painter and
// the hand composition put the same pixels in the same places at every scale.
void AnimatedBackground::paintLayers(QPainter& painter, QSizeF size, qreal dpr) {
  if (size.isEmpty()) return;
  if (size != layerSize_ || dpr != layerDpr_) rebuildLayers(size, dpr);
  const auto [glow1, glow2] = glowPixels(size, dpr, glowMotion_);
  painter.save();
  inDevicePixels(painter, dpr);
  painter.setClipRect(base_.rect(), Qt::IntersectClip);
  painter.drawImage(QPoint(0, 0), base_);
  painter.drawImage(glow1, glow1_.pixels);
  painter.drawImage(glow2, glow2_.pixels);
  particlePainter_.paint(painter, size, dpr);
  painter.restore();
}

void AnimatedBackground::renderFrame(QPainter& painter, QSizeF size, qreal dpr) {
  for (BackgroundParticle& p : particles_) moveParticle(p);
  paintLayers(painter, size, dpr);
}

namespace {

QImage clearFrame(const QWidget* widget) {
  const qreal dpr = widget->devicePixelRatioF();
  QImage image(deviceSize(widget->size(), dpr), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

QImage AnimatedBackground::composedFrame() {
  QImage image = clearFrame(this);
  return composeInto(image, QRegion(image.rect())) ? image : paintedFrame();
}

QImage AnimatedBackground::paintedFrame() {
  QImage image = clearFrame(this);
  QPainter p(&image);
  paintLayers(p, size(), devicePixelRatioF());
  return image;
}

// The glows' top-left device pixels for motion `a`, each corner rounded.
std::pair<QPoint, QPoint> AnimatedBackground::glowPixels(QSizeF size, qreal dpr, qreal a) const {
  const auto [corner1, corner2] = glowCorners(size, a);
  return {(corner1 * dpr).toPoint(), (corner2 * dpr).toPoint()};
}

// The layers put together by hand in `target` (this backdrop's size) inside `region`. Qt's own
// drawing of the same layers reads and writes every pixel once per layer. Here a band of rows is
// put together in a small image that stays in the processor's cache (base, glows, particles) and
// then copied out, so each pixel of the target is written once. The base and the glows are kept
// in a byte a pixel, which cuts what a repaint reads by half.
bool AnimatedBackground::composeInto(QImage& target, const QRegion& region) {
  const QImage::Format format = target.format();
  if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied) || size().isEmpty()) {
    return false;
  }
  const qreal dpr = devicePixelRatioF();
  if (size() != layerSize_ || layerDpr_ != dpr) rebuildLayers(size(), dpr);
  const int baseWidth = base_.width();
  constexpr int kBand = 16;
  // Each row of the band has room past its end for a last whole block of eight pixels.
  if (band_.width() != baseWidth + kBlendSlack)
    band_ = QImage(baseWidth + kBlendSlack, kBand, QImage::Format_ARGB32_Premultiplied);

  const auto [glowAt1, glowAt2] = glowPixels(size(), dpr, glowMotion_);
  uchar* const bits = target.bits();
  const qsizetype stride = target.bytesPerLine();
  uchar* const bandBits = band_.bits();
  const qsizetype bandStride = band_.bytesPerLine();

  // The particles' images go over the band's rows as the layer painter puts them over the window.
  QVarLengthArray<ParticleImage, 16> sprites;
  for (qsizetype i = 0; i < particles_.size(); ++i) sprites.append(particlePainter_.image(i, size(), dpr));

  // Rows are found from the images' first bytes: a repaint goes through some thousands of them.
  struct GlowPlace {
    const uchar* mask;
    qsizetype stride;
    int height;
    const std::pair<int, int>* rows;
    quint32 colour;
    QPoint at;
  };
  auto placed = [](const BackdropGlow& glow, QPoint at) {
    return GlowPlace{
        glow.mask.constBits(), glow.mask.bytesPerLine(), glow.mask.height(), glow.rows.data(), glow.colour, at};
  };
  const GlowPlace glows[] = {placed(glow1_, glowAt1), placed(glow2_, glowAt2)};
  auto glowRow = [](quint32* row, int y, int x0, int x1, const GlowPlace& glow) {
    const int gy = y - glow.at.y();
    if (gy < 0 || gy >= glow.height) return;
    const auto [first, end] = glow.rows[gy];
    const int from = qMax(x0, glow.at.x() + first);
    const int to = qMin(x1, glow.at.x() + end);
    // Rounded up to whole blocks: past `to` lie either clear coverage, which leaves a pixel as it
    // is, or band pixels that this part does not copy out.
    if (from < to)
      sourceOverMask(row + from, glow.mask + gy * glow.stride + (from - glow.at.x()), wholeBlocks(to - from),
                     glow.colour);
  };
  const QRect inside = base_.rect() & target.rect();
  for (const QRect& part : region) {
    const QRect r = part & inside;
    if (r.isEmpty()) continue;
    const int x0 = r.left();
    const int x1 = r.right() + 1;
    for (int top = r.top(); top <= r.bottom(); top += kBand) {
      const int bottom = qMin(r.bottom(), top + kBand - 1);
      for (int y = top; y <= bottom; ++y) {
        auto* row = reinterpret_cast<quint32*>(bandBits + (y - top) * bandStride);
        if (!base8_.empty()) {
          unpackDark(row + x0, base8_.data() + size_t(y) * size_t(baseWidth) + x0, wholeBlocks(x1 - x0), baseBlueLift_);
        } else {
          std::memcpy(row + x0, base_.constScanLine(y) + 4 * x0, size_t(x1 - x0) * 4);
        }
        for (const GlowPlace& glow : glows) glowRow(row, y, x0, x1, glow);
      }
      const QRect band(x0, top, x1 - x0, bottom - top + 1);
      for (const ParticleImage& sprite : sprites) {
        const QRect on = QRect(sprite.at, sprite.cell.size()) & band;
        for (int y = on.top(); y <= on.bottom(); ++y) {
          auto* row = reinterpret_cast<quint32*>(bandBits + (y - top) * bandStride) + on.left();
          const auto* pixels =
              reinterpret_cast<const quint32*>(sprite.cells->constScanLine(sprite.cell.top() + y - sprite.at.y())) +
              sprite.cell.left() + (on.left() - sprite.at.x());
          sourceOverInto(row, row, pixels, on.width());
        }
      }
      for (int y = top; y <= bottom; ++y) {
        std::memcpy(bits + y * stride + 4 * x0, bandBits + (y - top) * bandStride + 4 * x0, size_t(x1 - x0) * 4);
      }
    }
  }
  return true;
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
  if (!heldStill) {
    for (BackgroundParticle& p : particles_) moveParticle(p);
  }
  ++framesDrawn_;
  const qreal dpr = devicePixelRatioF();
  // The change regions read the glows' rows, which are those of this size and scale.
  if (size() != layerSize_ || dpr != layerDpr_) rebuildLayers(size(), dpr);
  // The glows follow the motion in steps of a few units (see kGlowStep).
  const auto [shown1, shown2] = glowCorners(size(), glowMotion_);
  const auto [due1, due2] = glowCorners(size(), motion_);
  auto drift = [](QPointF from, QPointF to) {
    const QPointF d = to - from;
    return qMax(qAbs(d.x()), qAbs(d.y()));
  };
  if (qMax(drift(shown1, due1), drift(shown2, due2)) >= kGlowStep) glowMotion_ = motion_;
  DrawnFrame now = frameAsItStands();
  const bool comparable = lastAsked_ && lastAsked_->size == now.size && lastAsked_->dpr == now.dpr;
  lastPart_ = comparable ? toUnits(changedSince(*lastAsked_, now), dpr) & rect() : QRegion(rect());
  lastAsked_ = std::move(now);
  if (!lastPart_.isEmpty()) update(lastPart_);
}

// Where this frame differs from the last one asked for: around each particle where it was and
// where it is, and where a glow lies at either place when it has moved by a pixel or more, as it
// does in most frames.
//
// A glow is round, and the corners of its square image hold nothing. A moved glow gives a
// rectangle for each band of 32 rows, as wide as its pixels in those rows at both places, which
// leaves out about a tenth of the square. Every rectangle costs the widget system a clipped
// repaint of what lies over it and every union of regions a new copy of it (a microsecond or
// so), so each glow's bands make a region at once, a particle inside a band adds nothing, and a particle's places
// before and after (less than a pixel apart, unless it came in from the other side) make one rectangle.
QRegion AnimatedBackground::changedSince(const DrawnFrame& last, const DrawnFrame& now) const {
  constexpr int kRows = 32;
  struct Bands {
    int top = 0;
    std::vector<QRect> rects;  // for the rows from top + i * kRows, empty where the glow has none
    bool holds(const QRect& r) const {
      if (rects.empty() || r.top() < top) return false;
      const size_t first = size_t(r.top() - top) / kRows;
      const size_t last = size_t(r.bottom() - top) / kRows;
      if (last >= rects.size() || rects[last].bottom() < r.bottom()) return false;
      for (size_t i = first; i <= last; ++i) {
        if (rects[i].isEmpty() || rects[i].left() > r.left() || rects[i].right() < r.right()) return false;
      }
      return true;
    }
  };
  auto bandsOf = [&](const BackdropGlow& glow, QPoint before, QPoint after) {
    Bands bands;
    if (before == after) return bands;
    const int rows = int(glow.rows.size());
    bands.top = qMax(0, qMin(before.y(), after.y()));
    const int bottom = qMin(now.size.height(), qMax(before.y(), after.y()) + rows);
    for (int y0 = bands.top; y0 < bottom; y0 += kRows) {
      const int y1 = qMin(bottom, y0 + kRows);
      int from = std::numeric_limits<int>::max();
      int to = std::numeric_limits<int>::min();
      for (const QPoint at : {before, after}) {
        for (int gy = qMax(0, y0 - at.y()); gy < qMin(rows, y1 - at.y()); ++gy) {
          const auto [first, end] = glow.rows[size_t(gy)];
          if (first >= end) continue;
          from = qMin(from, at.x() + first);
          to = qMax(to, at.x() + end);
        }
      }
      bands.rects.push_back(from < to ? QRect(from, y0, to - from, y1 - y0) : QRect());
    }
    return bands;
  };
  const Bands glows[] = {bandsOf(glow1_, last.glowAt1, now.glowAt1), bandsOf(glow2_, last.glowAt2, now.glowAt2)};
  QRegion changed;
  for (const Bands& bands : glows) {
    // One rectangle per band, one band under another: the order a region keeps its rectangles in.
    QVarLengthArray<QRect, 64> rects;
    for (const QRect& r : bands.rects) {
      if (!r.isEmpty()) rects.append(r);
    }
    if (rects.isEmpty()) continue;
    QRegion region;
    region.setRects(rects.constData(), int(rects.size()));
    changed = changed.isEmpty() ? region : changed.united(region);
  }
  QRegion particles;
  auto add = [&](const QRect& r) {
    if (!glows[0].holds(r) && !glows[1].holds(r)) particles += r;
  };
  if (last.particles.size() == now.particles.size()) {
    for (qsizetype i = 0; i < now.particles.size(); ++i) {
      const QRect& before = last.particles[i];
      const QRect& after = now.particles[i];
      if (before == after && last.phases[i] == now.phases[i]) continue;  // the same image in the same place
      if (before.intersects(after)) {
        add(before | after);
      } else {
        add(before);
        add(after);
      }
    }
  } else {
    for (const QRect& r : last.particles) add(r);
    for (const QRect& r : now.particles) add(r);
  }
  if (!particles.isEmpty()) changed = changed.isEmpty() ? particles : changed.united(particles);
  return changed & QRect(QPoint(0, 0), now.size);
}

AnimatedBackground::DrawnFrame AnimatedBackground::frameAsItStands() const {
  DrawnFrame frame;
  frame.dpr = devicePixelRatioF();
  frame.size = deviceSize(size(), frame.dpr);
  std::tie(frame.glowAt1, frame.glowAt2) = glowPixels(size(), frame.dpr, glowMotion_);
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
  if (composeInto(frame_, region)) {
    // Opaque pixels: copied, not blended, each onto the device pixel it was put together for.
    inDevicePixels(p, dpr);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : region) p.drawImage(r.topLeft(), frame_, r);
    return;
  }
  paintLayers(p, size(), dpr);
}

}  // namespace palvex
