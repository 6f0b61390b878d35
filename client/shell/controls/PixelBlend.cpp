/*
 * Blends rows of 32-bit pixels in three ways: a colour drawn through an 8-bit coverage mask, one
 * row laid source-over another into a third, and packed bytes unpacked into opaque pixels. Each
 * public function picks AVX2 at run time when the processor has it, else SSE2 where it was
 * compiled in, else a plain loop. The vector paths work on 8 or 4 pixels at a time and pass the
 * leftover pixels to a narrower path or to the one-pixel helpers.
 */
#include "controls/PixelBlend.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// SSE2 is assumed whenever the compiler targets it, or builds x64 with MSVC.
#define PALVEX_BLEND_SSE2 1
#endif
#if defined(PALVEX_BLEND_SSE2) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// AVX2 is built only with GCC or Clang, because it relies on per-function target attributes and on
// __builtin_cpu_supports.
#define PALVEX_BLEND_AVX2 1
#endif

namespace palvex {

namespace {

// One pixel of each blend, for the ends of rows and for processors without SSE2.
inline quint32 overOne(quint32 under, quint32 src) { return src ? src + byteMul(under, 255 - (src >> 24)) : under; }
// Zero coverage leaves the pixel untouched, so it skips both multiplies.
inline void maskOne(quint32& d, quint8 coverage, quint32 colour) {
  if (coverage) d = byteMul(colour, coverage) + byteMul(d, 255u - coverage);
}

#ifdef PALVEX_BLEND_SSE2
// Each channel of `d` times the 16-bit lanes of `a` (each pixel's factor in both of its halves)
// / 255, in Qt's rounding.
inline __m128i mul4(__m128i d, __m128i a) {
  // For example, a channel of 200 times a factor of 128 gives 25600 + 100 + 128 = 25828, and 25828
  // >> 8 = 100.
  const __m128i colorMask = _mm_set1_epi32(0x00ff00ff);
  const __m128i half = _mm_set1_epi16(0x80);
  // The high byte of each 16-bit lane (alpha or green) and the low byte (red or blue) are
  // multiplied separately, so no product spills into its neighbour.
  __m128i ag = _mm_mullo_epi16(_mm_srli_epi16(d, 8), a);
  __m128i rb = _mm_mullo_epi16(_mm_and_si128(d, colorMask), a);
  rb = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(rb, _mm_srli_epi16(rb, 8)), half), 8);
  // The andnot keeps the high-byte result in place rather than shifting it down.
  ag = _mm_andnot_si128(colorMask, _mm_add_epi16(_mm_add_epi16(ag, _mm_srli_epi16(ag, 8)), half));
  return _mm_or_si128(ag, rb);
}

// `a` of each pixel in both 16-bit halves of its lane.
inline __m128i spread4(__m128i a32) { return _mm_or_si128(a32, _mm_slli_epi32(a32, 16)); }

inline __m128i over4(__m128i d, __m128i s) {
  const __m128i inverse = _mm_sub_epi16(_mm_set1_epi16(0xff), spread4(_mm_srli_epi32(s, 24)));
  // The add works byte by byte, so no channel carries into the next.
  return _mm_add_epi8(s, mul4(d, inverse));
}

void sourceOverMaskSse2(quint32* dst, const quint8* mask, int count, quint32 colour) {
  const __m128i c = _mm_set1_epi32(int(colour));
  const __m128i ff = _mm_set1_epi16(0xff);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    quint32 four;
    // memcpy reads four mask bytes at any alignment. A block with no coverage at all leaves those
    // four pixels as they are.
    std::memcpy(&four, mask + i, 4);
    if (four == 0) continue;
    const __m128i a = spread4(
        _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(four)), _mm_setzero_si128()), _mm_setzero_si128()));
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    // Each channel becomes colour times coverage plus the old pixel times (255 − coverage).
    _mm_storeu_si128(d, _mm_add_epi8(mul4(c, a), mul4(_mm_loadu_si128(d), _mm_sub_epi16(ff, a))));
  }
  for (; i < count; ++i) maskOne(dst[i], mask[i], colour);
}

void sourceOverIntoSse2(quint32* dst, const quint32* under, const quint32* src, int count) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), over4(u, s));
  }
  for (; i < count; ++i) dst[i] = overOne(under[i], src[i]);
}
#endif

#ifdef PALVEX_BLEND_AVX2
__attribute__((target("avx2"))) inline __m256i mul8(__m256i d, __m256i a) {
  const __m256i colorMask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i half = _mm256_set1_epi16(0x80);
  __m256i ag = _mm256_mullo_epi16(_mm256_srli_epi16(d, 8), a);
  __m256i rb = _mm256_mullo_epi16(_mm256_and_si256(d, colorMask), a);
  rb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(rb, _mm256_srli_epi16(rb, 8)), half), 8);
  ag = _mm256_andnot_si256(colorMask, _mm256_add_epi16(_mm256_add_epi16(ag, _mm256_srli_epi16(ag, 8)), half));
  return _mm256_or_si256(ag, rb);
}

__attribute__((target("avx2"))) inline __m256i spread8(__m256i a32) {
  return _mm256_or_si256(a32, _mm256_slli_epi32(a32, 16));
}

__attribute__((target("avx2"))) void sourceOverMaskAvx2(quint32* dst, const quint8* mask, int count, quint32 colour) {
  const __m256i c = _mm256_set1_epi32(int(colour));
  const __m256i ff = _mm256_set1_epi16(0xff);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask + i));
    // All eight coverage bytes are zero, so these pixels stay as they are.
    if (_mm_cvtsi128_si64(eight) == 0) continue;
    const __m256i a = spread8(_mm256_cvtepu8_epi32(eight));
    auto* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_add_epi8(mul8(c, a), mul8(_mm256_loadu_si256(d), _mm256_sub_epi16(ff, a))));
  }
  // The fewer than 8 pixels left go through the SSE2 routine, which handles one more block of four
  // and then single pixels.
  sourceOverMaskSse2(dst + i, mask + i, count - i, colour);
}

__attribute__((target("avx2"))) void sourceOverIntoAvx2(quint32* dst, const quint32* under, const quint32* src,
                                                        int count) {
  const __m256i ff = _mm256_set1_epi16(0xff);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + i));
    // When all eight source pixels are zero, the under pixels are copied unchanged, as overOne
    // does for a single pixel.
    if (!_mm256_testz_si256(s, s)) {
      const __m256i inverse = _mm256_sub_epi16(ff, spread8(_mm256_srli_epi32(s, 24)));
      out = _mm256_add_epi8(s, mul8(out, inverse));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
  }
  if (i == count) return;
  // Written elsewhere than it reads, a pixel comes out the same however often it is worked out,
  // so the last few go with the seven before them as one more block.
  const auto apart = [count](const quint32* a, const quint32* b) {
    const auto from = reinterpret_cast<quintptr>(a);
    const auto to = reinterpret_cast<quintptr>(b);
    // The two ranges of count pixels are compared as half-open byte intervals.
    const auto bytes = quintptr(count) * sizeof(quint32);
    return from + bytes <= to || to + bytes <= from;
  };
  if (count >= 8 && apart(dst, under) && apart(dst, src)) {
    // For example, with count 13 the loop covered pixels 0 to 7 and left i at 8. This block redoes
    // pixels 5 to 12, working out 5 to 7 a second time with the same result.
    i = count - 8;
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + i));
    const __m256i inverse = _mm256_sub_epi16(ff, spread8(_mm256_srli_epi32(s, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_add_epi8(s, mul8(u, inverse)));
    return;
  }
  sourceOverIntoSse2(dst + i, under + i, src + i, count - i);
}

// Takes the low 6 bits as red and green, and adds lift plus the top 2 bits for blue. For example,
// byte 133 with lift 10 gives red 5, green 5, blue 17 and alpha 255.
__attribute__((target("avx2"))) void unpackDarkAvx2(quint32* dst, const quint8* src, int count, int lift) {
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  const __m256i low6 = _mm256_set1_epi32(63);
  const __m256i lift32 = _mm256_set1_epi32(lift);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
    const __m256i r = _mm256_and_si256(v, low6);
    const __m256i b = _mm256_add_epi32(_mm256_add_epi32(r, lift32), _mm256_srli_epi32(v, 6));
    const __m256i rg = _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(r, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(_mm256_or_si256(opaque, rg), b));
  }
  for (; i < count; ++i) dst[i] = unpackDarkOne(src[i], lift);
}

// Checked once, at static initialisation, so each call chooses its path without querying the
// processor again.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void sourceOverInto(quint32* dst, const quint32* under, const quint32* src, int count) {
#if defined(PALVEX_BLEND_AVX2)
  if (kHasAvx2) return sourceOverIntoAvx2(dst, under, src, count);
#endif
#if defined(PALVEX_BLEND_SSE2)
  sourceOverIntoSse2(dst, under, src, count);
#else
  for (int i = 0; i < count; ++i) dst[i] = overOne(under[i], src[i]);
#endif
}

void unpackDark(quint32* dst, const quint8* src, int count, int lift) {
#if defined(PALVEX_BLEND_AVX2)
  // There is no SSE2 version of this, so without AVX2 it always runs the plain loop.
  if (kHasAvx2) return unpackDarkAvx2(dst, src, count, lift);
#endif
  for (int i = 0; i < count; ++i) dst[i] = unpackDarkOne(src[i], lift);
}

void sourceOverMask(quint32* dst, const quint8* mask, int count, quint32 colour) {
#if defined(PALVEX_BLEND_AVX2)
  if (kHasAvx2) return sourceOverMaskAvx2(dst, mask, count, colour);
#endif
#if defined(PALVEX_BLEND_SSE2)
  sourceOverMaskSse2(dst, mask, count, colour);
#else
  for (int i = 0; i < count; ++i) maskOne(dst[i], mask[i], colour);
#endif
}

}  // namespace palvex
