#pragma once

#include <QImage>

namespace palvex::testing {

// The largest difference of one colour channel between two images of the same size, 0 when they
// are the same picture, 256 when their sizes differ. Alpha is left out: an opaque window and a
// premultiplied image of it compare equal.
int largestDifference(const QImage& a, const QImage& b);

}  // namespace palvex::testing
