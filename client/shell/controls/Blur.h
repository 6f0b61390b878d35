#pragma once

#include <QImage>

namespace palvex {

// Gaussian blur of a premultiplied ARGB image in place, approximated by three box passes.
void gaussianBlur(QImage& image, qreal sigma);

// The blur sigma that a box-shadow blur radius stands for.
inline qreal sigmaForBlurRadius(qreal radius) { return radius > 0 ? radius * 0.57735 + 0.5 : 0; }

}  // namespace palvex
