#pragma once

#include <QImage>

class QWidget;

namespace palvex::testing {

// The largest difference of one colour channel between two images of the same size, 0 when they
// are the same picture, 256 when their sizes differ. Alpha is left out: an opaque window and a
// premultiplied image of it compare equal.
int largestDifference(const QImage& a, const QImage& b);

// What the platform shows of `window`, in device pixels at every scale: the same pixels that
// `window->grab()` paints, so the two compare pixel for pixel.
QImage windowPixels(QWidget* window);

}  // namespace palvex::testing
