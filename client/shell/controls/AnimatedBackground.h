#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegion>
#include <QWidget>
#include <QWindow>
#include <optional>
#include <utility>
#include <vector>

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
  // Onto a painter whose units are device pixels.
  void paint(QPainter& painter, QSizeF size, qreal dpr);
  // Particle `index` on a canvas of `size` units at `dpr` device pixels a unit.
  ParticleImage image(qsizetype index, QSizeF size, qreal dpr);
  // The device pixels a particle may touch.
  static QRect reach(const BackgroundParticle& particle, QSizeF size, qreal dpr);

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
  QImage mask;                            // Format_Alpha8
  QImage pixels;                          // premultiplied ARGB32, byteMul(colour, coverage)
  quint32 colour = 0;                     // opaque 0xffRRGGBB
  qreal pad = 0;                          // blur room around the circle, in units
  std::vector<std::pair<int, int>> rows;  // first pixel and one past the last, per row
  QRect extent;                           // every pixel that is not fully transparent
};

// The dark, slowly moving backdrop that pages place behind their content. The layers that
// depend only on the size are rendered once per size; a frame moves the particles, places the
// two cached glows and paints the particles.
//
// Each frame asks the widget system to repaint only where the picture changed: around each
// particle, and a moved glow's rows. The widget system then repaints the widgets over those
// parts itself, so what the window shows is always what the widgets paint. The backdrop's own
// share of a repaint is put together by hand from its layers, which costs a fraction of drawing
// them one over another through a painter.
class AnimatedBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AnimatedBackground(QWidget* parent = nullptr);
  ~AnimatedBackground() override;

  // A glow is placed anew once the motion has taken it this many pixels (in either direction)
  // from where it shows, and both glows move then. Blurred as widely as they are, a glow's
  // colour changes by about half a step of 255 per pixel at its steepest, so a move of a few
  // pixels changes no pixel by more than a step or two, as the glows' motion at the display's
  // rate does over a few frames; and a move repaints nearly the whole window, with everything
  // over it, while the particles' frames repaint only around each particle.
  static constexpr int kGlowStep = 3;
  // A backdrop that stays behind every other child of `host` and always fills it.
  static AnimatedBackground* fillBehind(QWidget* host);

  const QList<BackgroundParticle>& particles() const { return particles_; }
  void setParticles(const QList<BackgroundParticle>& particles);
  qreal motion() const { return motion_; }
  bool isAnimating() const;
  // Moves the particles one frame on and paints that frame onto any painter (tools).
  void renderFrame(QPainter& painter, QSizeF size, qreal dpr);
  // Paints the layers as they stand: nothing moves.
  void paintLayers(QPainter& painter, QSizeF size, qreal dpr);
  void setMotion(qreal value);
  // For tests that compare what the display shows with what the widgets paint: every backdrop's
  // motion and particles stay where they stand, while its frames keep running as ever.
  static void holdStill(bool still);
  // Frames of motion this backdrop has stepped through on screen since it was made.
  int framesDrawn() const { return framesDrawn_; }
  // What the last frame asked to be repainted, in this backdrop's coordinates.
  QRegion lastFramePart() const { return lastPart_; }
  // The layers as they stand, put together by hand as a repaint does.
  QImage composedFrame();
  // The same layers painted one over another through a QPainter (the picture the above must equal).
  QImage paintedFrame();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildLayers(QSizeF size, qreal dpr);
  void frame();
  void watchWindow();
  bool windowShowing() const;
  bool composeInto(QImage& target, const QRegion& region);
  // What decides a frame's pixels, as far as it changes from frame to frame.
  struct DrawnFrame {
    QSize size;  // in device pixels, as everything here
    qreal dpr = 1;
    QPoint glowAt1;  // the glows' top-left pixels
    QPoint glowAt2;
    QList<QRect> particles;  // what each particle may touch
    QList<int> phases;       // and which of its images it shows there
  };
  DrawnFrame frameAsItStands() const;
  QRegion changedSince(const DrawnFrame& last, const DrawnFrame& now) const;
  std::pair<QPointF, QPointF> glowCorners(QSizeF size, qreal a) const;
  std::pair<QPoint, QPoint> glowPixels(QSizeF size, qreal dpr, qreal a) const;

  QRandomGenerator random_;
  QList<BackgroundParticle> particles_;
  HexagonNetworkPainter hexagonPainter_;
  ParticlePainter particlePainter_;
  QVariantAnimation* animation_;
  qreal motion_ = 0;
  qreal glowMotion_ = 0;  // the motion the glows show, kept until they have drifted kGlowStep
  int framesDrawn_ = 0;
  QSizeF layerSize_;
  qreal layerDpr_ = 0;
  QImage base_;
  BackdropGlow glow1_;
  BackdropGlow glow2_;
  QImage band_;                          // the rows of the part being put together
  QImage frame_;                         // where a repaint's parts are put together before they are drawn
  std::optional<DrawnFrame> lastAsked_;  // the picture the last repaint asked for shows
  QRegion lastPart_;
  std::vector<quint8> base8_;  // the base in a byte a pixel, when it fits
  int baseBlueLift_ = 0;
  QPointer<QWindow> watchedWindow_;
  WId coverWatched_ = 0;  // the native window whose cover the display server reports
};

}  // namespace palvex
