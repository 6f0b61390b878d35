#pragma once

#include <QImage>
#include <QRegion>

namespace palvex {

class AnimatedBackground;

// What tests and benchmarks read of a backdrop and do to it, beside what a page uses.
class BackdropProbe {
 public:
  // Every backdrop's motion and particles stay where they stand, while its frames keep running
  // as ever: what the display shows can then be compared with what the widgets paint.
  static void holdStill(bool still);
  // Frames of motion the backdrop has stepped through on screen since it was made.
  static int framesDrawn(const AnimatedBackground* backdrop);
  // What the last frame asked to be repainted, in the backdrop's units.
  static QRegion lastFramePart(const AnimatedBackground* backdrop);
  // The layers as they stand, put together by hand as a repaint does.
  static QImage composedFrame(AnimatedBackground* backdrop);
  // The same layers painted one over another through a QPainter (the picture the above must equal).
  static QImage paintedFrame(AnimatedBackground* backdrop);
};

}  // namespace palvex
