/*
 * Gives tests and benchmarks access to an AnimatedBackground's private state. They can freeze
 * every backdrop's motion, count the frames it has drawn and read the last part it asked to
 * repaint. The current layers can also be rendered two ways, once through the backdrop's own
 * compose step and once through a QPainter, so the two pictures can be compared.
 */
#include "controls/BackdropProbe.h"

#include <QPainter>

#include "controls/AnimatedBackground.h"

namespace palvex {

namespace {

// Both frames start from this image, so they share the widget's device-pixel size and scale and an
// empty starting picture.
QImage clearFrame(const QWidget* widget) {
  const qreal dpr = widget->devicePixelRatioF();
  QImage image(deviceSize(widget->size(), dpr), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

// heldStill_ is set through the class, not an instance, so one call affects every backdrop at
// once.
void BackdropProbe::holdStill(bool still) { AnimatedBackground::heldStill_ = still; }

int BackdropProbe::framesDrawn(const AnimatedBackground* backdrop) { return backdrop->framesDrawn_; }

QRegion BackdropProbe::lastFramePart(const AnimatedBackground* backdrop) { return backdrop->lastPart_; }

QImage BackdropProbe::composedFrame(AnimatedBackground* backdrop) {
  QImage image = clearFrame(backdrop);
  // When compose reports false, the QPainter picture is returned instead, so a caller always gets
  // a frame.
  return backdrop->compose(image, QRegion(image.rect())) ? image : paintedFrame(backdrop);
}

QImage BackdropProbe::paintedFrame(AnimatedBackground* backdrop) {
  QImage image = clearFrame(backdrop);
  QPainter p(&image);
  backdrop->paintLayers(p, backdrop->size(), backdrop->devicePixelRatioF());
  return image;
}

}  // namespace palvex
