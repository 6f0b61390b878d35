#include "poly_avx2.h"

#ifdef VORN_MLKEM_AVX2

#include <immintrin.h>

#include "ntt_tables.h"

namespace vorn::mlkem::avx2 {
namespace {

#define VORN_AVX2 __attribute__((target("avx2")))

using ntt_tables::kTables;

// The last three levels of the transforms work inside pairs of vectors (32 coefficients); each
// needs its twiddle factors spread over the lanes in the order the shuffles put coefficients.
struct LaneZetas {
  alignas(32) int16_t len8[8][16];
  alignas(32) int16_t len4[8][16];
  alignas(32) int16_t len2[8][16];
};

// Block b of a level (the b-th group of 2 * len coefficients) uses zetas[128 / len + b] in the
// forward transform and zetas[256 / len - 1 - b] in the inverse one.
constexpr int16_t level_zeta(bool inverse, int len, int block) {
  return kTables.zetas[inverse ? 256 / len - 1 - block : 128 / len + block];
}

constexpr LaneZetas make_lane_zetas(bool inverse) {
  LaneZetas z{};
  for (int p = 0; p < 8; ++p) {
    for (int lane = 0; lane < 16; ++lane) {
      // len 8: low half from the first vector of the pair, high half from the second
      z.len8[p][lane] = level_zeta(inverse, 8, 2 * p + lane / 8);
      // len 4: quarters hold blocks 4p, 4p+2, 4p+1, 4p+3
      constexpr int quarter_block[4] = {0, 2, 1, 3};
      z.len4[p][lane] = level_zeta(inverse, 4, 4 * p + quarter_block[lane / 4]);
      // len 2: 32-bit slot 2r holds block 8p+r of the first vector, slot 2r+1 block 8p+4+r
      const int slot = lane / 2;
      z.len2[p][lane] = level_zeta(inverse, 2, 8 * p + (slot % 2) * 4 + slot / 2);
    }
  }
  return z;
}

constexpr LaneZetas kForward = make_lane_zetas(false);
constexpr LaneZetas kInverse = make_lane_zetas(true);

struct Gammas {
  alignas(32) int32_t g[128];
};
constexpr Gammas make_gammas() {
  Gammas g{};
  for (int i = 0; i < 128; ++i) g.g[i] = kTables.gammas[i];
  return g;
}
constexpr Gammas kGammas = make_gammas();

VORN_AVX2 inline __m256i fqmul(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mullo_epi16(a, b);
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(lo, _mm256_set1_epi16(static_cast<int16_t>(62209)));
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// floor((floor(a v / 2^16) + 2^9) / 2^10) equals the scalar floor((a v + 2^25) / 2^26).
VORN_AVX2 inline __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

VORN_AVX2 inline void ct(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = fqmul(b, z);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

VORN_AVX2 inline void gs(__m256i& a, __m256i& b, __m256i z) {
  const __m256i t = a;
  a = barrett(_mm256_add_epi16(t, b));
  b = fqmul(_mm256_sub_epi16(b, t), z);
}

VORN_AVX2 inline __m256i load_zetas(const int16_t* z) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(z)); }

// Regroupings of a pair (a, b) into (x, y) so that x[i] and y[i] are butterfly partners at
// distance 8, 4 and 2; each is its own inverse when applied to (x, y).
VORN_AVX2 inline void split8(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_permute2x128_si256(a, b, 0x20);
  y = _mm256_permute2x128_si256(a, b, 0x31);
}
VORN_AVX2 inline void split4(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_unpacklo_epi64(a, b);
  y = _mm256_unpackhi_epi64(a, b);
}
VORN_AVX2 inline void split2(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
  y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
}

}  // namespace

bool available() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// The transforms work in the polynomial's own memory: no copy of secret coefficients is left in
// a stack buffer of ours.
VORN_AVX2 void ntt(Poly& poly) {
  __m256i* v = reinterpret_cast<__m256i*>(poly.c);
  for (int len = 128; len >= 16; len >>= 1) {
    const int step = len / 16;
    for (int start = 0; start < 16; start += 2 * step) {
      const __m256i z = _mm256_set1_epi16(level_zeta(false, len, start / (2 * step)));
      for (int m = start; m < start + step; ++m) ct(v[m], v[m + step], z);
    }
  }
  for (int p = 0; p < 8; ++p) {
    __m256i a = v[2 * p], b = v[2 * p + 1], x, y;
    split8(a, b, x, y);
    ct(x, y, load_zetas(kForward.len8[p]));
    split8(x, y, a, b);
    split4(a, b, x, y);
    ct(x, y, load_zetas(kForward.len4[p]));
    split4(x, y, a, b);
    split2(a, b, x, y);
    ct(x, y, load_zetas(kForward.len2[p]));
    split2(x, y, a, b);
    v[2 * p] = barrett(a);
    v[2 * p + 1] = barrett(b);
  }
}

VORN_AVX2 void inv_ntt(Poly& poly) {
  __m256i* v = reinterpret_cast<__m256i*>(poly.c);
  for (int p = 0; p < 8; ++p) {
    __m256i a = v[2 * p], b = v[2 * p + 1], x, y;
    split2(a, b, x, y);
    gs(x, y, load_zetas(kInverse.len2[p]));
    split2(x, y, a, b);
    split4(a, b, x, y);
    gs(x, y, load_zetas(kInverse.len4[p]));
    split4(x, y, a, b);
    split8(a, b, x, y);
    gs(x, y, load_zetas(kInverse.len8[p]));
    split8(x, y, a, b);
    v[2 * p] = a;
    v[2 * p + 1] = b;
  }
  for (int len = 16; len <= 128; len <<= 1) {
    const int step = len / 16;
    for (int start = 0; start < 16; start += 2 * step) {
      const __m256i z = _mm256_set1_epi16(level_zeta(true, len, start / (2 * step)));
      for (int m = start; m < start + step; ++m) gs(v[m], v[m + step], z);
    }
  }
  const __m256i scale = _mm256_set1_epi16(ntt_tables::kInvNttScale);
  for (int m = 0; m < 16; ++m) v[m] = fqmul(v[m], scale);
}

namespace {

VORN_AVX2 inline __m256i montgomery_reduce32(__m256i s) {
  __m256i t = _mm256_mullo_epi32(s, _mm256_set1_epi32(62209));
  t = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16);
  return _mm256_srai_epi32(_mm256_sub_epi32(s, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ))), 16);
}

}  // namespace

// Each 32-bit slot holds one coefficient pair (c[2i], c[2i+1]); madd forms the pair products.
VORN_AVX2 void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k) {
  const __m256i low_half = _mm256_set1_epi32(0x0000ffff);
  const __m256i high_half = _mm256_set1_epi32(static_cast<int32_t>(0xffff0000u));
  for (int m = 0; m < 16; ++m) {
    __m256i even = _mm256_setzero_si256(), odd_odd = _mm256_setzero_si256(), cross = _mm256_setzero_si256();
    for (int v = 0; v < k; ++v) {
      const __m256i av = _mm256_load_si256(reinterpret_cast<const __m256i*>(a[v].c + 16 * m));
      const __m256i bv = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[v].c + 16 * m));
      const __m256i b_swapped = _mm256_or_si256(_mm256_srli_epi32(bv, 16), _mm256_slli_epi32(bv, 16));
      even = _mm256_add_epi32(even, _mm256_madd_epi16(_mm256_and_si256(av, low_half), bv));
      odd_odd = _mm256_add_epi32(odd_odd, _mm256_madd_epi16(_mm256_and_si256(av, high_half), bv));
      cross = _mm256_add_epi32(cross, _mm256_madd_epi16(av, b_swapped));
    }
    const __m256i gammas = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGammas.g + 8 * m));
    const __m256i t = montgomery_reduce32(odd_odd);
    const __m256i c0 = montgomery_reduce32(_mm256_add_epi32(even, _mm256_mullo_epi32(t, gammas)));
    const __m256i c1 = montgomery_reduce32(cross);
    const __m256i packed = _mm256_or_si256(_mm256_and_si256(c0, low_half), _mm256_slli_epi32(c1, 16));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.c + 16 * m), packed);
  }
}

namespace {

// For each 8-bit acceptance mask, the byte shuffle that moves the accepted 16-bit lanes to the
// front. Indexed by a mask of public candidates (they come from rho), never by secret data.
struct CompressTable {
  alignas(16) uint8_t shuffle[256][16];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int mask = 0; mask < 256; ++mask) {
    int k = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if (mask & (1 << lane)) {
        t.shuffle[mask][2 * k] = static_cast<uint8_t>(2 * lane);
        t.shuffle[mask][2 * k + 1] = static_cast<uint8_t>(2 * lane + 1);
        ++k;
      }
    }
    for (; k < 8; ++k) t.shuffle[mask][2 * k] = t.shuffle[mask][2 * k + 1] = 0x80;
  }
  return t;
}

constexpr CompressTable kCompressTable = make_compress_table();

VORN_AVX2 inline int store_accepted(int16_t* out, __m128i values, __m128i accepted) {
  const int mask = _mm_movemask_epi8(_mm_packs_epi16(accepted, _mm_setzero_si128())) & 0xff;
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompressTable.shuffle[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, shuffle));
  return __builtin_popcount(static_cast<unsigned>(mask));
}

}  // namespace

// 24 bytes (16 candidates) per step while 16 more coefficients surely fit, the rest portably.
VORN_AVX2 int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len) {
  // Lane 0 sees bytes 0..15 and lane 1 bytes 8..23 of the step; word k of a lane is candidate k,
  // read from the two bytes that hold its 12 bits.
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi16(0x0fff);
  const __m256i q = _mm256_set1_epi16(kQ);
  size_t pos = 0;
  for (; j <= kN - 16 && pos + 24 <= len; pos += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 8));
    const __m256i words = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), gather);
    const __m256i values = _mm256_blend_epi16(_mm256_and_si256(words, low12), _mm256_srli_epi16(words, 4), 0xaa);
    const __m256i accepted = _mm256_cmpgt_epi16(q, values);
    j += store_accepted(c + j, _mm256_castsi256_si128(values), _mm256_castsi256_si128(accepted));
    j += store_accepted(c + j, _mm256_extracti128_si256(values, 1), _mm256_extracti128_si256(accepted, 1));
  }
  return portable::take_uniform(c, j, buf + pos, len - pos);
}

}  // namespace vorn::mlkem::avx2

#endif
