#pragma once

// Arithmetic on polynomials of Z_q[X]/(X^256 + 1), q = 3329, as ML-KEM uses them. Every routine
// runs in time independent of the coefficient values: secrets pass through all of them.

#include <cstddef>
#include <cstdint>

namespace vorn::mlkem {

constexpr int kQ = 3329;
constexpr int kN = 256;

struct alignas(32) Poly {
  int16_t c[kN];
};

// Montgomery arithmetic with R = 2^16. For |a| < q * 2^15 the result r = a * R^-1 (mod q) has
// |r| < q.
inline int16_t montgomery_reduce(int32_t a) {
  constexpr uint32_t kQInv = 62209;  // q^-1 mod 2^16
  const int16_t t = static_cast<int16_t>(static_cast<uint32_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

inline int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// Barrett reduction to the centred representative, |r| <= q / 2.
inline int16_t barrett_reduce(int16_t a) {
  constexpr int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = static_cast<int16_t>((kV * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Maps a centred representative (|a| < q) to [0, q) without a branch.
inline int16_t to_unsigned(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q). The division by q is a multiply
// and shift, exact for every numerator that occurs (checked exhaustively in the tests).
inline uint16_t compress(uint16_t x, unsigned d) {
  constexpr uint64_t kMagic = 1290168;  // ceil(2^32 / q)
  const uint32_t n = (static_cast<uint32_t>(x) << d) + kQ / 2;
  return static_cast<uint16_t>(((n * kMagic) >> 32) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q * y / 2^d).
inline uint16_t decompress(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void ntt(Poly& p);
void inv_ntt(Poly& p);  // also removes the R^-1 that the NTT-domain products carry
// r = sum over i < k of a[i] * b[i] in the NTT domain; the result carries a factor R^-1.
void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k);
// The same three without vector instructions; the ones above pick the fastest the processor
// runs (bench_ml_kem), with identical results.
namespace portable {
void ntt(Poly& p);
void inv_ntt(Poly& p);
void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k);
// SampleNTT's rejection step: appends the 12-bit candidates of buf that are below q to c from
// position j, up to 256 coefficients; returns the new position.
int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len);
}  // namespace portable

void poly_reduce(Poly& p);         // centred, |c| <= q / 2
void poly_to_unsigned(Poly& p);    // [0, q) from |c| < q
void poly_to_montgomery(Poly& p);  // multiplies by R, undoing one R^-1

void byte_encode(uint8_t* out, const Poly& p, unsigned d);  // coefficients in [0, 2^d)
void byte_decode(Poly& p, const uint8_t* in, unsigned d);
void byte_decode12_mod_q(Poly& p, const uint8_t* in);  // ByteDecode_12 with its reduction mod q
bool coefficients_below_q(const uint8_t* in);          // the 384 bytes of one encoded polynomial

void poly_compress(uint8_t* out, const Poly& p, unsigned d);  // p in [0, q)
void poly_decompress(Poly& p, const uint8_t* in, unsigned d);

void sample_cbd2(Poly& p, const uint8_t in[128]);
int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len);  // see portable::take_uniform
// SampleNTT (rejection sampling from SHAKE-128) four times at once, output k from
// seed || indexes[k][0] || indexes[k][1].
void sample_ntt_x4(Poly* const out[4], const uint8_t seed[32], const uint8_t indexes[4][2]);

}  // namespace vorn::mlkem
