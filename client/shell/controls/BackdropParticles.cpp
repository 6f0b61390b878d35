/*
 * Creates, moves, places and paints the backdrop's particles. placeParticle snaps a particle's
 * centre in device pixels to a grid of kParticlePhases steps per pixel. ParticlePainter::image
 * keeps, for each particle, one image holding a cell per phase, and repaints it only when the
 * radius, opacity, colour or dpr changes. It returns the cell for the current phase together with
 * the corner where that cell goes. paint draws those cells through a painter, and reach gives the
 * same rectangle without painting. particles_ is a reference, so the list must outlive the
 * painter.
 */
#include "controls/BackdropParticles.h"

#include <QPainter>
#include <QtMath>

namespace palvex {

void moveParticle(BackgroundParticle& p) {
  p.x += p.dx;
  p.y += p.dy;
  // A coordinate that leaves [0, 1] reappears at the opposite edge, not at the point where it
  // would have wrapped.
  if (p.x < 0) p.x = 1;
  if (p.x > 1) p.x = 0;
  if (p.y < 0) p.y = 1;
  if (p.y > 1) p.y = 0;
}

BackgroundParticle makeParticle(QRandomGenerator& random) {
  BackgroundParticle p;
  p.x = random.generateDouble();
  p.y = random.generateDouble();
  // The radius falls in [1.5, 5) units, and each step in [-0.001, 0.001) of the width or height
  // per frame.
  p.radius = random.generateDouble() * 3.5 + 1.5;
  p.dx = (random.generateDouble() - 0.5) * 0.002;
  p.dy = (random.generateDouble() - 0.5) * 0.002;
  p.colour = random.generateDouble() < 0.5 ? QColor(0x6A, 0x4C, 0x93) : QColor(0x5B, 0x6B, 0xBF);
  p.opacity = random.generateDouble() * 0.5 + 0.4;
  return p;
}

void ParticlePainter::paint(QPainter& painter, QSizeF size, qreal dpr) {
  for (qsizetype i = 0; i < particles_.size(); ++i) {
    const ParticleImage particle = image(i, size, dpr);
    painter.drawImage(particle.at, *particle.cells, particle.cell);
  }
}

ParticlePlace placeParticle(const BackgroundParticle& p, QSizeF size, qreal dpr) {
  // A device coordinate on the grid: its whole pixel (rounded down, also below 0) and its phase.
  auto onGrid = [](qreal device, int& phase) {
    // For example, 10.3 gives 82 steps, pixel 10 and phase 2. For -0.3, it gives -2 steps,
    // floor(-0.25) = -1 as the pixel and phase 6, so the phase always stays in [0, 8).
    const qint64 steps = qRound64(device * kParticlePhases);
    const qint64 pixel = qFloor(qreal(steps) / kParticlePhases);
    phase = int(steps - pixel * kParticlePhases);
    return int(pixel);
  };
  ParticlePlace place;
  // For example, a radius of 2 at dpr 1.5 gives a pad of 3 and a side of 7 pixels, with the centre
  // pixel at the middle.
  place.pad = qCeil(p.radius * dpr);
  const int pixelX = onGrid(p.x * size.width() * dpr, place.phaseX);
  const int pixelY = onGrid(p.y * size.height() * dpr, place.phaseY);
  place.at = QPoint(pixelX - place.pad, pixelY - place.pad);
  return place;
}

ParticleImage ParticlePainter::image(qsizetype index, QSizeF size, qreal dpr) {
  const BackgroundParticle& p = particles_[index];
  // Keeps one cache entry for each particle, even if the list has changed length.
  if (phases_.size() != size_t(particles_.size())) phases_.resize(size_t(particles_.size()));
  Phases& phases = phases_[size_t(index)];
  const ParticlePlace place = placeParticle(p, size, dpr);
  const int side = place.side();
  // Any change to what is drawn, or an empty cache, repaints all 64 cells at once.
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
          // The cell at phase (x, y) has its centre x/8 and y/8 of a pixel past its middle pixel,
          // matching the phase placeParticle computed.
          const QPointF centre(x * side + place.pad + qreal(x) / kParticlePhases,
                               y * side + place.pad + qreal(y) / kParticlePhases);
          painter.drawEllipse(centre / dpr, p.radius, p.radius);
        }
      }
    }
    // Back to one unit per pixel, so the source rectangles of drawImage and the compositor's scan
    // lines address device pixels.
    phases.cells.setDevicePixelRatio(1);
  }
  return {&phases.cells, QRect(place.phaseX * side, place.phaseY * side, side, side), place.at};
}

// In device pixels.
QRect ParticlePainter::reach(const BackgroundParticle& p, QSizeF size, qreal dpr) {
  const ParticlePlace place = placeParticle(p, size, dpr);
  // The same rectangle image() gives the cell, so a change region built from it covers every pixel
  // the particle paints.
  return QRect(place.at, QSize(place.side(), place.side()));
}

}  // namespace palvex
