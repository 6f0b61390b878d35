#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QWindow>
#include <QPointF>
#include <QRandomGenerator>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "controls/FramePresenter.h"

class QVariantAnimation;

namespace palvex {

struct BackgroundParticle {
  qreal x = 0;  // fractions of the width and the height
  qreal y = 0;
  qreal radius = 0;
  qreal dx = 0;  // change per drawn frame
  qreal dy = 0;
  qreal opacity = 0;
  QColor colour;
};

// Moves a particle one frame on; a coordinate that leaves [0, 1] comes in from the other side.
void moveParticle(BackgroundParticle& particle);
// Draws the next particle from `random`, in the order x, y, radius, dx, dy, colour, opacity.
BackgroundParticle makeParticle(QRandomGenerator& random);

// The sparse honeycomb behind every page; the same size always gives the same network.
struct HexagonNetwork {
  qreal spacing = 0;  // distance between neighbouring centres
  int cols = 0;
  int rows = 0;
  std::vector<QPointF> centres;  // in index order
  std::vector<bool> visible;

  int visibleCount() const;
};

HexagonNetwork computeHexagonNetwork(qreal width, qreal height);

class HexagonNetworkPainter {
 public:
  void paint(QPainter& painter, QSizeF size);

 private:
  QSizeF lastSize_;
  HexagonNetwork network_;
};

// Paints the particles from images of each one's circle, painted once for each place within a
// pixel: a particle's centre is put on a grid of kParticlePhases steps a device pixel (it moves
// by half a step at most, 1/16 of a pixel), so as it drifts it comes back to the same few places
// inside a pixel, and the painter's antialiased circle (a path through a rasteriser, the dearest
// part of a frame) is painted once per place instead of once per frame.
constexpr int kParticlePhases = 8;

// A particle's image: the premultiplied pixels it lays over what lies under it, a cell of a
// larger image, and the device pixel its top-left corner goes to.
struct ParticleImage {
  const QImage* cells = nullptr;
  QRect cell;
  QPoint at;
};

class ParticlePainter {
 public:
  explicit ParticlePainter(const QList<BackgroundParticle>& particles) : particles_(particles) {}
  void paint(QPainter& painter, QSizeF size);
  // Particle `index` on a canvas of `size` units at `dpr` device pixels a unit.
  ParticleImage image(qsizetype index, QSizeF size, qreal dpr);
  // The pixels a particle may touch.
  static QRect reach(const BackgroundParticle& particle, QSizeF size);

 private:
  struct Phases {
    qreal radius = -1;
    qreal opacity = 0;
    QRgb colour = 0;
    qreal dpr = 0;
    QImage cells;  // a cell per phase, x across and y down
  };
  const QList<BackgroundParticle>& particles_;
  std::vector<Phases> phases_;  // by particle
};

// A glow of the backdrop at one size: its colour's coverage per pixel, the premultiplied pixels
// that gives, and for each row the stretch of pixels that are not fully transparent.
struct BackdropGlow {
  QImage mask;    // Format_Alpha8
  QImage pixels;  // premultiplied ARGB32, byteMul(colour, coverage)
  quint32 colour = 0;  // opaque 0xffRRGGBB
  qreal pad = 0;  // blur room around the circle, in units
  std::vector<std::pair<int, int>> rows;  // first pixel and one past the last, per row
  QRect extent;  // every pixel that is not fully transparent
};

// The dark, slowly moving backdrop that pages place behind their content. The layers that
// depend only on the size are rendered once per size; a frame moves the particles, places the
// two cached glows and paints the particles.
//
// The glows cover the whole window, so a frame changes every pixel of it. Left to the widget
// system, each frame would repaint every card, text and button over the backdrop. Instead the
// backdrop keeps an image of everything painted over it in the window (the overlay), refreshed
// only where those widgets repaint themselves, and draws each frame straight into the window's
// backing store as layers plus overlay. A repaint that the widget system does for its own
// reasons paints the layers as they stand and the widgets over them, which is the same picture.
class AnimatedBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AnimatedBackground(QWidget* parent = nullptr);
  ~AnimatedBackground() override;
  // A backdrop that stays behind every other child of `host` and always fills it.
  static AnimatedBackground* fillBehind(QWidget* host);

  const QList<BackgroundParticle>& particles() const { return particles_; }
  void setParticles(const QList<BackgroundParticle>& particles) { particles_ = particles; }
  qreal motion() const { return motion_; }
  bool isAnimating() const;
  // Moves the particles one frame on and paints that frame onto any painter (tools).
  void renderFrame(QPainter& painter, QSizeF size, qreal dpr);
  // Paints the layers as they stand: nothing moves.
  void paintLayers(QPainter& painter, QSizeF size, qreal dpr);
  void setMotion(qreal value);
  // Frames this backdrop has drawn on screen since it was made.
  int framesDrawn() const { return framesDrawn_; }
  // The frame as the backdrop draws it into the window: the layers as they stand, with the
  // overlay brought up to date over them.
  QImage composedFrame();
  // The same frame painted layer by layer through a QPainter (the picture the above must equal).
  QImage paintedFrame();
  // Whether the last frame went straight to the window rather than through a repaint of
  // everything over the backdrop.
  bool lastFrameWasDirect() const { return lastDirect_; }
  // What the last frame drawn straight to the window put together again (this backdrop's
  // coordinates): all of it, or only where it changed.
  QRegion lastFramePart() const { return lastPart_; }
  // Whether its frames go to the window past Qt's backing store (X11 with shared memory).
  bool sendsFramesItself() const { return presenter_.active(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildLayers(QSizeF size, qreal dpr);
  void frame();
  bool drawDirect();
  void watchWindow();
  bool windowShowing() const;
  bool isOver(const QWidget* widget) const;
  bool backdropOverThis() const;
  void refreshOverlay();
  void findOverlayStretches(int firstRow, int lastRow);
  QRegion opaqueOverlay();
  bool composeInto(QImage& target, QPoint at, const QRegion& region);
  // What decides a frame's pixels, as far as it changes from frame to frame.
  struct DrawnFrame {
    QRegion shown;
    QPoint origin;
    QPoint glowAt1;  // the glows' top-left pixels
    QPoint glowAt2;
    QList<QRect> particles;  // what each particle may touch
  };
  DrawnFrame frameAsItStands(const QRegion& shown, QPoint origin) const;
  QRegion changedSince(const DrawnFrame& last, const DrawnFrame& now) const;
  std::pair<QPointF, QPointF> glowCorners(QSizeF size, qreal a) const;
  std::pair<QPoint, QPoint> glowPixels(QPoint at) const;

  QRandomGenerator random_;
  QList<BackgroundParticle> particles_;
  HexagonNetworkPainter hexagonPainter_;
  ParticlePainter particlePainter_;
  QVariantAnimation* animation_;
  qreal motion_ = 0;
  int framesDrawn_ = 0;
  bool lastDirect_ = false;
  QSizeF layerSize_;
  qreal layerDpr_ = 0;
  QImage base_;
  BackdropGlow glow1_;
  BackdropGlow glow2_;
  QImage overlay_;
  QImage band_;  // the rows of the frame being put together
  FramePresenter presenter_;
  std::optional<DrawnFrame> lastDrawn_;  // what the window holds, when it holds a frame of ours
  QRegion lastPart_;
  std::vector<quint8> base8_;  // the base in a byte a pixel, when it fits
  int baseBlueLift_ = 0;
  std::vector<std::vector<std::pair<int, int>>> overlayStretches_;
  std::optional<QRegion> overlayOpaque_;  // worked out when first needed after a change
  QRegion overlayDirty_;
  bool renderingOverlay_ = false;
  bool filtering_ = false;
  QPointer<QWindow> watchedWindow_;
  WId coverWatched_ = 0;  // the native window whose cover the display server reports
};

}  // namespace palvex
