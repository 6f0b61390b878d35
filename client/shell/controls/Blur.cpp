/*
 * Blurs a premultiplied ARGB image in place with three box blurs over every row and then every
 * column, chosen so that their combined variance approximates a Gaussian of the given sigma. Each
 * box pass keeps a running sum per channel, so its cost per pixel does not grow with the radius.
 */
#include "controls/Blur.h"

#include <cmath>
#include <vector>

namespace palvex {

namespace {

// One box pass along a line of pixels with the given stride; `tmp` holds a copy of the line.
void boxLine(quint32* line, int count, int stride, int radius, std::vector<quint32>& tmp) {
  tmp.resize(count);
  // The line is copied first because the running sum must read the original pixels while the
  // results overwrite the line.
  for (int i = 0; i < count; ++i) tmp[i] = line[i * stride];
  const int window = 2 * radius + 1;
  int sum[4] = {0, 0, 0, 0};
  auto add = [&](quint32 px, int sign) {
    sum[0] += sign * int(px & 0xFF);
    sum[1] += sign * int((px >> 8) & 0xFF);
    sum[2] += sign * int((px >> 16) & 0xFF);
    sum[3] += sign * int((px >> 24) & 0xFF);
  };
  // Pixels past either end count as zero, so the edges fade toward transparent rather than
  // repeating the border pixel.
  auto at = [&](int i) -> quint32 { return (i < 0 || i >= count) ? 0u : tmp[i]; };
  for (int i = -radius; i <= radius; ++i) add(at(i), 1);
  for (int i = 0; i < count; ++i) {
    // Each channel's average is truncated by integer division and is at most 255, so no channel
    // spills into the next byte.
    const quint32 px = quint32(sum[0] / window) | (quint32(sum[1] / window) << 8) | (quint32(sum[2] / window) << 16) |
                       (quint32(sum[3] / window) << 24);
    line[i * stride] = px;
    add(at(i + radius + 1), 1);
    add(at(i - radius), -1);
  }
}

}  // namespace

void gaussianBlur(QImage& image, qreal sigma) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  // Box widths whose three passes match the Gaussian's variance.
  const qreal ideal = std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  // m is the number of passes that use the lower width. For sigma 2: ideal is the square root of
  // 17, about 4.12, so lower is 3 and upper is 5. Then m = round(-24 / -16) = 2, so passes 0 and 1
  // use radius 1 and pass 2 uses radius 2.
  const qreal m = std::round((12.0 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0));
  const int w = image.width();
  const int h = image.height();
  const int stride = int(image.bytesPerLine() / 4);
  auto* bits = reinterpret_cast<quint32*>(image.bits());
  std::vector<quint32> tmp;
  for (int pass = 0; pass < 3; ++pass) {
    const int radius = ((pass < m) ? lower : upper) / 2;
    // A width of 1 gives radius 0, which would leave the pixels unchanged, so that pass is
    // skipped.
    if (radius <= 0) continue;
    for (int y = 0; y < h; ++y) boxLine(bits + y * stride, w, 1, radius, tmp);
    for (int x = 0; x < w; ++x) boxLine(bits + x, h, stride, radius, tmp);
  }
}

}  // namespace palvex
