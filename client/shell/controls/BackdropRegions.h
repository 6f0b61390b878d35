#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

#include "controls/BackdropGlow.h"

namespace palvex {

// What decides a frame's pixels, as far as it changes from frame to frame, in device pixels.
struct BackdropFrame {
  QSize size;
  qreal dpr = 1;
  QPoint glowAt1;  // the glows' top-left pixels
  QPoint glowAt2;
  QList<QRect> particles;  // what each particle may touch
  QList<int> phases;       // and which of its images it shows there
};

// The device pixels where `now` differs from `last` (of the same size and scale), for the glows
// of that size and scale.
QRegion changedSince(const BackdropFrame& last, const BackdropFrame& now, const BackdropGlow& glow1,
                     const BackdropGlow& glow2);

// The units to ask the widget system to repaint for the device pixels of `region`.
QRegion toUnits(const QRegion& region, qreal dpr);

}  // namespace palvex
