#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRandomGenerator>
#include <QRect>
#include <QSizeF>
#include <vector>

class QPainter;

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

ParticlePlace placeParticle(const BackgroundParticle& p, QSizeF size, qreal dpr);

}  // namespace palvex
