#pragma once

#include <QtGlobal>

namespace palvex {

// The blends work on blocks of eight pixels; a row whose length is not a multiple of eight would
// finish with pixels done one at a time, which costs as much as a tenth of a frame. The images a
// frame reads and writes in place keep this many pixels of room past each row instead.
constexpr int kBlendSlack = 8;
constexpr int wholeBlocks(int count) { return (count + kBlendSlack - 1) / kBlendSlack * kBlendSlack; }

// Pixel arithmetic for putting the backdrop's frames together by hand. Every channel is rounded
// the way Qt's raster engine rounds it (x * a / 255 as (t + (t >> 8) + 0x80) >> 8, t = x * a), so
// a picture made here equals, pixel for pixel, the one a QPainter paints from the same images.

// Each 8-bit channel of `x` times `a` / 255.
inline quint32 byteMul(quint32 x, quint32 a) {
  quint32 t = (x & 0xff00ffu) * a;
  t = (t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8;
  t &= 0xff00ffu;
  x = ((x >> 8) & 0xff00ffu) * a;
  x = x + ((x >> 8) & 0xff00ffu) + 0x800080u;
  x &= 0xff00ff00u;
  return x | t;
}

// Source-over of one colour (opaque, 0xffRRGGBB) at the coverage `mask` gives each pixel: the
// same as drawing the premultiplied pixels byteMul(colour, mask[i]) over them, from a quarter of
// the bytes.
void sourceOverMask(quint32* dst, const quint8* mask, int count, quint32 colour);

// dst[i] = src[i] over under[i], for premultiplied ARGB32 `src` over premultiplied or opaque
// `under`: the last layer of a frame, blended on its way to the window. Fully transparent
// stretches of `src` cost only a read.
void sourceOverInto(quint32* dst, const quint32* under, const quint32* src, int count);

// An opaque dark pixel whose red equals its green, below 64, and whose blue lies `lift` to
// `lift` + 3 above them, in one byte (red, then blue - red - lift in the top two bits), and back.
inline quint8 packDark(quint32 p, int lift) {
  const quint32 r = (p >> 16) & 0xffu;
  return quint8(r | ((((p & 0xffu) - r - quint32(lift)) & 3u) << 6));
}
inline quint32 unpackDarkOne(quint8 v, int lift) {
  const quint32 r = v & 63u;
  return 0xff000000u | (r << 16) | (r << 8) | (r + quint32(lift) + (v >> 6));
}
void unpackDark(quint32* dst, const quint8* src, int count, int lift);

}  // namespace palvex
