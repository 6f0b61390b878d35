#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegion>
#include <QWidget>
#include <QWindow>
#include <optional>

#include "controls/BackdropCompositor.h"
#include "controls/BackdropParticles.h"
#include "controls/BackdropRegions.h"
#include "controls/HexagonNetwork.h"

class QVariantAnimation;

namespace palvex {

class BackdropProbe;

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
  // The particles move on every frame of the motion (about 60 a second), but a frame that moves
  // only them is shown at most this often: they drift by under half a pixel a frame, and
  // each repaint under them costs the widgets over them their painting again (idle home at
  // 100 %: 7.8 against 6.7 % of a core; at 150 %: 29.3 against 22.3 %, bench_shell_idle).
  static constexpr int kParticleRepaintMs = 30;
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

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class BackdropProbe;
  void frame();
  void watchWindow();
  bool windowShowing() const;
  bool compose(QImage& target, const QRegion& region);
  BackdropFrame frameAsItStands() const;

  static bool heldStill_;  // see BackdropProbe::holdStill
  QRandomGenerator random_;
  QList<BackgroundParticle> particles_;
  HexagonNetworkPainter hexagonPainter_;
  ParticlePainter particlePainter_;
  QVariantAnimation* animation_;
  qreal motion_ = 0;
  qreal glowMotion_ = 0;  // the motion the glows show, kept until they have drifted kGlowStep
  int framesDrawn_ = 0;
  BackdropLayers layers_;
  BackdropCompositor compositor_;
  QImage frame_;                            // where a repaint's parts are put together before they are drawn
  std::optional<BackdropFrame> lastAsked_;  // the picture the last repaint asked for shows
  QRegion lastPart_;
  QElapsedTimer asked_;  // since the last repaint asked for
  QPointer<QWindow> watchedWindow_;
  WId coverWatched_ = 0;  // the native window whose cover the display server reports
};

}  // namespace palvex
