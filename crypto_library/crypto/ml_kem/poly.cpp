/*
 * Implements the polynomial arithmetic of poly.h. The NTT, its inverse and NTT-domain
 * multiply-accumulate exist in portable form, each behind a dispatcher that uses the AVX2 version
 * when compiled in and supported by the processor. Reductions, bit packing, compression, CBD noise
 * sampling and SampleNTT's rejection sampling complete the set. Coefficient ranges pass between
 * steps: ntt leaves |c| <= q/2, multiply_accumulate needs magnitudes below q, and encoding and
 * compression need [0, q), with VORN_ASSERT checking these bounds.
 */
#include "poly.h"

#include <cstring>

#include "keccak.h"
#include "ntt_tables.h"
#include "poly_avx2.h"
#include "util/debug_assert.h"

namespace vorn::mlkem {

namespace {

// Whether every coefficient lies in [low, high): the ranges the reductions below rely on.
[[maybe_unused]] bool coefficients_within(const Poly& p, int low, int high) {
  for (int16_t c : p.c)
    if (c < low || c >= high) return false;
  return true;
}

[[maybe_unused]] bool all_below_q_in_magnitude(const Poly* polys, int k) {
  for (int v = 0; v < k; ++v)
    if (!coefficients_within(polys[v], -kQ + 1, kQ)) return false;
  return true;
}

}  // namespace

using ntt_tables::kInvNttScale;
using ntt_tables::kRSquared;

namespace portable {

void ntt(Poly& p) {
  int16_t* f = p.c;
  int i = 1;
  // The seven levels, len 128 down to 2, consume zetas[1] through zetas[127] in order; zetas[0] is
  // not used.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = ntt_tables::kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        // Each level adds less than q to a magnitude, since |t| < q from fqmul. Inputs below q in
        // magnitude therefore stay below 8q = 26632 and fit in int16 with no reduction between
        // levels.
        const int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
  // One Barrett pass at the end gives |c| <= q/2, which multiply_accumulate's bound needs.
  poly_reduce(p);
}

void inv_ntt(Poly& p) {
  int16_t* f = p.c;
  int i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Zetas run in reverse, 127 down to 1, undoing the forward levels in the opposite order.
      const int16_t zeta = ntt_tables::kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        // Sums are reduced at once so that additions over seven levels cannot overflow;
        // differences go through fqmul, whose output is below q in magnitude.
        f[j] = barrett_reduce(static_cast<int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  // fqmul by 128^-1 * R^2 applies a net 128^-1 * R, dividing out the transform's factor 128 and
  // cancelling multiply_accumulate's R^-1.
  for (int j = 0; j < kN; ++j) f[j] = fqmul(f[j], kInvNttScale);
}

// Inputs are below q in magnitude, so the sums of k <= 4 raw products stay inside the range
// that one Montgomery reduction accepts; one reduction per output coefficient.
void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k) {
  // Pair i is (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma_i, so c0 = a0 b0 + a1 b1 gamma_i and c1 = a0
  // b1 + a1 b0.
  for (int i = 0; i < kN / 2; ++i) {
    int32_t even = 0, odd_odd = 0, cross = 0;
    for (int v = 0; v < k; ++v) {
      const int32_t a0 = a[v].c[2 * i], a1 = a[v].c[2 * i + 1];
      const int32_t b0 = b[v].c[2 * i], b1 = b[v].c[2 * i + 1];
      even += a0 * b0;
      odd_odd += a1 * b1;
      // With k = 4, cross sums eight products below q^2, under 8 * 11082241 = 88657928, inside the
      // q * 2^15 = 109084672 that montgomery_reduce accepts.
      cross += a0 * b1 + a1 * b0;
    }
    // a1 b1 gains R^-1 here and then meets gamma in Montgomery form, which carries R. The term
    // thus matches the raw even sum's scale before the shared reduction.
    const int16_t t = montgomery_reduce(odd_odd);
    r.c[2 * i] = montgomery_reduce(even + static_cast<int32_t>(t) * ntt_tables::kTables.gammas[i]);
    r.c[2 * i + 1] = montgomery_reduce(cross);
  }
}

}  // namespace portable

void ntt(Poly& p) {
#ifdef VORN_MLKEM_AVX2
  if (avx2::available()) return avx2::ntt(p);
#endif
  // Without AVX2 compiled in or reported by the processor, the portable version runs.
  portable::ntt(p);
}

void inv_ntt(Poly& p) {
#ifdef VORN_MLKEM_AVX2
  if (avx2::available()) return avx2::inv_ntt(p);
#endif
  portable::inv_ntt(p);
}

void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k) {
  // One Montgomery reduction per sum holds only for k <= 4 products of inputs below q.
  VORN_ASSERT(k >= 1 && k <= 4);
  VORN_ASSERT(all_below_q_in_magnitude(a, k) && all_below_q_in_magnitude(b, k));
#ifdef VORN_MLKEM_AVX2
  if (avx2::available()) return avx2::multiply_accumulate(r, a, b, k);
#endif
  portable::multiply_accumulate(r, a, b, k);
}

void poly_reduce(Poly& p) {
  for (int16_t& c : p.c) c = barrett_reduce(c);
}

void poly_to_unsigned(Poly& p) {
  VORN_ASSERT(coefficients_within(p, -kQ + 1, kQ));
  for (int16_t& c : p.c) c = to_unsigned(c);
}

void poly_to_montgomery(Poly& p) {
  // fqmul by R^2 gives c * R^2 * R^-1 = c * R, cancelling one R^-1; the result is below q in
  // magnitude.
  for (int16_t& c : p.c) c = fqmul(c, kRSquared);
}

namespace {

// 8 coefficients fill exactly d bytes, so with d fixed every shift below is a constant.
template <unsigned D>
void encode_fixed(uint8_t* out, const Poly& p) {
  // Example with D = 12: the first coefficient emits one byte and leaves 4 bits, and the second
  // brings 16 bits and emits two bytes. After 8 coefficients exactly 12 bytes are out and acc is
  // empty.
  for (int g = 0; g < kN; g += 8) {
    uint64_t acc = 0;
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) {
      // The uint16_t cast keeps sign bits out of acc. A value outside [0, 2^D) would spill into
      // the next field, which the caller's assertion rules out.
      acc |= static_cast<uint64_t>(static_cast<uint16_t>(p.c[g + i])) << bits;
      bits += D;
      while (bits >= 8) {
        *out++ = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

template <unsigned D>
void decode_fixed(Poly& p, const uint8_t* in) {
  constexpr uint64_t kMask = (1u << D) - 1;
  for (int g = 0; g < kN; g += 8) {
    uint64_t acc = 0;
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) {
      while (bits < D) {
        acc |= static_cast<uint64_t>(*in++) << bits;
        bits += 8;
      }
      // Results lie in [0, 2^D); for D = 12, values from q to 4095 can occur and are not reduced
      // here.
      p.c[g + i] = static_cast<int16_t>(acc & kMask);
      acc >>= D;
      bits -= D;
    }
  }
}

}  // namespace

void byte_encode(uint8_t* out, const Poly& p, unsigned d) {
  VORN_ASSERT(coefficients_within(p, 0, 1 << d));
  switch (d) {
    case 1:
      return encode_fixed<1>(out, p);
    case 4:
      return encode_fixed<4>(out, p);
    case 5:
      return encode_fixed<5>(out, p);
    case 10:
      return encode_fixed<10>(out, p);
    case 11:
      return encode_fixed<11>(out, p);
    default:
      // Any d other than 1, 4, 5, 10 or 11 is packed with 12 bits.
      return encode_fixed<12>(out, p);
  }
}

void byte_decode(Poly& p, const uint8_t* in, unsigned d) {
  switch (d) {
    case 1:
      return decode_fixed<1>(p, in);
    case 4:
      return decode_fixed<4>(p, in);
    case 5:
      return decode_fixed<5>(p, in);
    case 10:
      return decode_fixed<10>(p, in);
    case 11:
      return decode_fixed<11>(p, in);
    default:
      return decode_fixed<12>(p, in);
  }
}

void byte_decode12_mod_q(Poly& p, const uint8_t* in) {
  byte_decode(p, in, 12);
  for (int16_t& c : p.c) {
    const int16_t t = static_cast<int16_t>(c - kQ);
    // The subtraction is branchless: a negative t makes t >> 15 all ones, which adds q back.
    // Inputs below 4096 < 2q need only one step; for example 3400 gives 71, and 100 gives -3229 +
    // 3329 = 100.
    c = static_cast<int16_t>(t + ((t >> 15) & kQ));
  }
}

bool coefficients_below_q(const uint8_t* in) {
  Poly p;
  byte_decode(p, in, 12);
  int bad = 0;
  // All 256 coefficients are scanned with OR instead of returning at the first bad one.
  for (int16_t c : p.c) bad |= c >= kQ;
  return bad == 0;
}

void poly_compress(uint8_t* out, const Poly& p, unsigned d) {
  VORN_ASSERT(coefficients_within(p, 0, kQ));
  Poly t;
  // compress takes the unsigned value and yields [0, 2^d), which is what byte_encode asserts.
  for (int i = 0; i < kN; ++i) t.c[i] = static_cast<int16_t>(compress(static_cast<uint16_t>(p.c[i]), d));
  byte_encode(out, t, d);
}

void poly_decompress(Poly& p, const uint8_t* in, unsigned d) {
  byte_decode(p, in, d);
  for (int16_t& c : p.c) c = static_cast<int16_t>(decompress(static_cast<uint16_t>(c), d));
}

// eta = 2: each coefficient is (b0 + b1) - (b2 + b3) over four consecutive bits.
void sample_cbd2(Poly& p, const uint8_t in[128]) {
  // 32 little-endian words of 4 bytes cover the 128-byte input, eight coefficients per word.
  for (int w = 0; w < kN / 8; ++w) {
    const uint32_t word = static_cast<uint32_t>(in[4 * w]) | static_cast<uint32_t>(in[4 * w + 1]) << 8 |
                          static_cast<uint32_t>(in[4 * w + 2]) << 16 | static_cast<uint32_t>(in[4 * w + 3]) << 24;
    // Adding the odd bits to the even bits leaves b0 + b1 (0 to 2) in each 2-bit field. For nibble
    // 1011 (b0 = 1, b1 = 1, b2 = 0, b3 = 1), x = 2 and y = 1, giving 1; results lie in [-2, 2].
    const uint32_t pairs = (word & 0x55555555u) + ((word >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const int16_t x = static_cast<int16_t>((pairs >> (4 * j)) & 3);
      const int16_t y = static_cast<int16_t>((pairs >> (4 * j + 2)) & 3);
      p.c[8 * w + j] = static_cast<int16_t>(x - y);
    }
  }
}

namespace portable {

// Takes the 12-bit candidates of buf while they are below q, filling c from position j; returns
// the new fill position. Candidates come from public seeds, so the data-dependent count is fine.
int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  // In this branchless phase each candidate is stored at c[j], and j advances only if it is below
  // q. Since j <= 254, both stores stay inside c, and a rejected value is overwritten by the next
  // store.
  for (; j <= kN - 2 && pos + 3 <= len; pos += 3) {
    // Three bytes hold two 12-bit candidates: d1 is byte 0 plus the low nibble of byte 1, d2 the
    // high nibble of byte 1 plus byte 2.
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] & 0x0f) << 8);
    const uint16_t d2 = static_cast<uint16_t>(buf[pos + 1] >> 4 | buf[pos + 2] << 4);
    c[j] = static_cast<int16_t>(d1);
    j += d1 < kQ;
    c[j] = static_cast<int16_t>(d2);
    j += d2 < kQ;
  }
  // Stores here are guarded so nothing passes c[255]. For example, at j = 255 with both candidates
  // accepted, d1 fills the last slot and d2 is dropped; at j = 256 nothing runs.
  for (; j < kN && pos + 3 <= len; pos += 3) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] & 0x0f) << 8);
    const uint16_t d2 = static_cast<uint16_t>(buf[pos + 1] >> 4 | buf[pos + 2] << 4);
    if (d1 < kQ) c[j++] = static_cast<int16_t>(d1);
    if (d2 < kQ && j < kN) c[j++] = static_cast<int16_t>(d2);
  }
  // Bytes after the last whole triple of buf are ignored.
  return j;
}

}  // namespace portable

int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len) {
#ifdef VORN_MLKEM_AVX2
  if (avx2::available()) return avx2::take_uniform(c, j, buf, len);
#endif
  return portable::take_uniform(c, j, buf, len);
}

namespace {

// Three blocks give 336 candidates, enough for 256 accepted ones in all but rare cases.
constexpr size_t kFirstBlocks = 3;

}  // namespace

void sample_ntt_x4(Poly* const out[4], const uint8_t seed[32], const uint8_t indexes[4][2]) {
  uint8_t in[4][34];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], seed, 32);
    // Lane k absorbs seed || indexes[k][0] || indexes[k][1], 34 bytes.
    in[k][32] = indexes[k][0];
    in[k][33] = indexes[k][1];
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  SpongeX4 xof(Sponge::kShake128Rate, Sponge::kShakePad);
  xof.absorb_once(ins, sizeof in[0]);

  uint8_t buf[4][kFirstBlocks * Sponge::kShake128Rate];
  uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  xof.squeeze_blocks(outs, kFirstBlocks);
  int j[4];
  for (int k = 0; k < 4; ++k) j[k] = take_uniform(out[k]->c, 0, buf[k], sizeof buf[k]);

  // All four lanes squeeze another block until each reaches 256 coefficients. A full lane gets its
  // position back unchanged from take_uniform, so extra blocks never disturb it.
  while (j[0] < kN || j[1] < kN || j[2] < kN || j[3] < kN) {
    xof.squeeze_blocks(outs, 1);
    for (int k = 0; k < 4; ++k) j[k] = take_uniform(out[k]->c, j[k], buf[k], Sponge::kShake128Rate);
  }
}

}  // namespace vorn::mlkem
