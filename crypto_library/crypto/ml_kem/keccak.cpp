/*
 * Implements the scalar Keccak-f[1600] permutation, an incremental sponge on top of it, and
 * one-shot SHA3-256 and SHA3-512. A Sponge keeps the 25-lane state, pos_ (the byte offset inside
 * the current rate-sized block) and a flag for the squeezing phase. absorb XORs input into the
 * first rate_ bytes of the state and permutes each time a block fills. The first squeeze pads and
 * permutes once, and after that bytes are read out block by block, so all absorb calls must come
 * before the first squeeze. The destructor wipes the state.
 */
#include "keccak.h"

#include <openssl/crypto.h>

namespace vorn::mlkem {
namespace {

// One constant per round, XORed only into lane (0,0) at the end of that round. The two-round loop
// below reads entries round and round + 1.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Every caller passes n from 1 to 63. With n = 0 the right shift would be by 64, which C++ leaves
// undefined.
inline uint64_t rol(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

// Little-endian whatever the host order: p[0] becomes the low byte, so bytes 01 02 00 00 00 00 00
// 00 load as 0x0201.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Inverse of load64: the low byte of v goes to p[0].
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Fully unrolled with the lanes in locals, two rounds per iteration so no lane copies are needed
// between rounds; this is where almost all of ML-KEM's time goes.
void keccak_f1600(uint64_t s[25]) {
  // Local axy holds lane x + 5y, so s[7] is a21 (x = 2, y = 1). Keeping the lanes in locals lets
  // them stay in registers across all 24 rounds.
  uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42;
  uint64_t e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
  uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
  // The first half of each iteration computes round r from a into e, and the second half computes
  // round r + 1 from e back into a. The final state therefore ends up in a only because 24 is
  // even.
  for (int round = 0; round < 24; round += 2) {
    // Theta: the parity of each column x over its five rows.
    c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    // d_x = c_(x-1) ^ rol(c_(x+1), 1), with indices mod 5; d_x is XORed into every lane of column
    // x.
    d0 = c4 ^ rol(c1, 1);
    d1 = c0 ^ rol(c2, 1);
    d2 = c1 ^ rol(c3, 1);
    d3 = c2 ^ rol(c4, 1);
    d4 = c3 ^ rol(c0, 1);
    // Each group of five b values takes the theta-adjusted lanes that rho and pi move into one
    // output row, already rotated. Chi then sets out_x = b_x ^ (~b_(x+1) & b_(x+2)).
    b0 = a00 ^ d0;
    b1 = rol(a11 ^ d1, 44);
    b2 = rol(a22 ^ d2, 43);
    b3 = rol(a33 ^ d3, 21);
    b4 = rol(a44 ^ d4, 14);
    // Iota touches only lane (0,0), so only e00 (and a00 in the second half) takes a constant.
    e00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
    e10 = b1 ^ (~b2 & b3);
    e20 = b2 ^ (~b3 & b4);
    e30 = b3 ^ (~b4 & b0);
    e40 = b4 ^ (~b0 & b1);
    b0 = rol(a30 ^ d3, 28);
    b1 = rol(a41 ^ d4, 20);
    b2 = rol(a02 ^ d0, 3);
    b3 = rol(a13 ^ d1, 45);
    b4 = rol(a24 ^ d2, 61);
    e01 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e21 = b2 ^ (~b3 & b4);
    e31 = b3 ^ (~b4 & b0);
    e41 = b4 ^ (~b0 & b1);
    b0 = rol(a10 ^ d1, 1);
    b1 = rol(a21 ^ d2, 6);
    b2 = rol(a32 ^ d3, 25);
    b3 = rol(a43 ^ d4, 8);
    b4 = rol(a04 ^ d0, 18);
    e02 = b0 ^ (~b1 & b2);
    e12 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e32 = b3 ^ (~b4 & b0);
    e42 = b4 ^ (~b0 & b1);
    b0 = rol(a40 ^ d4, 27);
    b1 = rol(a01 ^ d0, 36);
    b2 = rol(a12 ^ d1, 10);
    b3 = rol(a23 ^ d2, 15);
    b4 = rol(a34 ^ d3, 56);
    e03 = b0 ^ (~b1 & b2);
    e13 = b1 ^ (~b2 & b3);
    e23 = b2 ^ (~b3 & b4);
    e33 = b3 ^ (~b4 & b0);
    e43 = b4 ^ (~b0 & b1);
    b0 = rol(a20 ^ d2, 62);
    b1 = rol(a31 ^ d3, 55);
    b2 = rol(a42 ^ d4, 39);
    b3 = rol(a03 ^ d0, 41);
    b4 = rol(a14 ^ d1, 2);
    e04 = b0 ^ (~b1 & b2);
    e14 = b1 ^ (~b2 & b3);
    e24 = b2 ^ (~b3 & b4);
    e34 = b3 ^ (~b4 & b0);
    e44 = b4 ^ (~b0 & b1);
    // The same theta, rho, pi, chi and iota steps for the odd round, reading e and writing a, with
    // constant round + 1.
    c0 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
    c1 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
    c2 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
    c3 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
    c4 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
    d0 = c4 ^ rol(c1, 1);
    d1 = c0 ^ rol(c2, 1);
    d2 = c1 ^ rol(c3, 1);
    d3 = c2 ^ rol(c4, 1);
    d4 = c3 ^ rol(c0, 1);
    b0 = e00 ^ d0;
    b1 = rol(e11 ^ d1, 44);
    b2 = rol(e22 ^ d2, 43);
    b3 = rol(e33 ^ d3, 21);
    b4 = rol(e44 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round + 1];
    a10 = b1 ^ (~b2 & b3);
    a20 = b2 ^ (~b3 & b4);
    a30 = b3 ^ (~b4 & b0);
    a40 = b4 ^ (~b0 & b1);
    b0 = rol(e30 ^ d3, 28);
    b1 = rol(e41 ^ d4, 20);
    b2 = rol(e02 ^ d0, 3);
    b3 = rol(e13 ^ d1, 45);
    b4 = rol(e24 ^ d2, 61);
    a01 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a21 = b2 ^ (~b3 & b4);
    a31 = b3 ^ (~b4 & b0);
    a41 = b4 ^ (~b0 & b1);
    b0 = rol(e10 ^ d1, 1);
    b1 = rol(e21 ^ d2, 6);
    b2 = rol(e32 ^ d3, 25);
    b3 = rol(e43 ^ d4, 8);
    b4 = rol(e04 ^ d0, 18);
    a02 = b0 ^ (~b1 & b2);
    a12 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a32 = b3 ^ (~b4 & b0);
    a42 = b4 ^ (~b0 & b1);
    b0 = rol(e40 ^ d4, 27);
    b1 = rol(e01 ^ d0, 36);
    b2 = rol(e12 ^ d1, 10);
    b3 = rol(e23 ^ d2, 15);
    b4 = rol(e34 ^ d3, 56);
    a03 = b0 ^ (~b1 & b2);
    a13 = b1 ^ (~b2 & b3);
    a23 = b2 ^ (~b3 & b4);
    a33 = b3 ^ (~b4 & b0);
    a43 = b4 ^ (~b0 & b1);
    b0 = rol(e20 ^ d2, 62);
    b1 = rol(e31 ^ d3, 55);
    b2 = rol(e42 ^ d4, 39);
    b3 = rol(e03 ^ d0, 41);
    b4 = rol(e14 ^ d1, 2);
    a04 = b0 ^ (~b1 & b2);
    a14 = b1 ^ (~b2 & b3);
    a24 = b2 ^ (~b3 & b4);
    a34 = b3 ^ (~b4 & b0);
    a44 = b4 ^ (~b0 & b1);
  }
  // Written back in the same x + 5y order that was loaded.
  s[0] = a00;
  s[1] = a10;
  s[2] = a20;
  s[3] = a30;
  s[4] = a40;
  s[5] = a01;
  s[6] = a11;
  s[7] = a21;
  s[8] = a31;
  s[9] = a41;
  s[10] = a02;
  s[11] = a12;
  s[12] = a22;
  s[13] = a32;
  s[14] = a42;
  s[15] = a03;
  s[16] = a13;
  s[17] = a23;
  s[18] = a33;
  s[19] = a43;
  s[20] = a04;
  s[21] = a14;
  s[22] = a24;
  s[23] = a34;
  s[24] = a44;
}

// The state is derived from everything absorbed, so it is cleared before the memory is released.
Sponge::~Sponge() { OPENSSL_cleanse(lanes_, sizeof lanes_); }

// When the block is empty (pos_ == 0) and a whole block of input is left, it is XORed in as whole
// lanes and permuted directly. Otherwise bytes are XORed in one at a time from pos_. Example with
// rate 136: pos_ = 100 and len = 50 takes 36 bytes, fills the block, permutes and resets pos_ to
// 0. The remaining 14 bytes then go in byte by byte, leaving pos_ = 14.
void Sponge::absorb(const uint8_t* data, size_t len) {
  while (len > 0) {
    if (pos_ == 0 && len >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) lanes_[i] ^= load64(data + 8 * i);
      keccak_f1600(lanes_);
      data += rate_;
      len -= rate_;
      continue;
    }
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (size_t i = 0; i < take; ++i) {
      // Byte offset j goes into lane j / 8 at bit 8 * (j % 8), the same little-endian placement as
      // load64.
      lanes_[(pos_ + i) / 8] ^= static_cast<uint64_t>(data[i]) << (8 * ((pos_ + i) % 8));
    }
    pos_ += take;
    data += take;
    len -= take;
    // Permuting as soon as a block fills keeps pos_ below rate_ between calls. finish_absorbing
    // relies on that, so that its padding byte lands inside the rate.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

// The pad_ byte goes at the first unused offset and 0x80 at the last byte of the rate, which
// finishes the padding. When pos_ == rate_ - 1, both land on the same byte and combine by XOR into
// pad_ ^ 0x80.
void Sponge::finish_absorbing() {
  lanes_[pos_ / 8] ^= static_cast<uint64_t>(pad_) << (8 * (pos_ % 8));
  lanes_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

// pos_ counts the bytes already handed out from the current block, and pos_ == rate_ means the
// block is used up. The next permutation is deferred until more output is actually asked for.
// Example for SHA3-256: after padding pos_ = 0, and a request for 32 bytes (less than 136) takes
// the byte path, leaving pos_ = 32.
void Sponge::squeeze(uint8_t* out, size_t len) {
  if (!squeezing_) finish_absorbing();
  while (len > 0) {
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    if (pos_ == 0 && len >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) store64(out + 8 * i, lanes_[i]);
      out += rate_;
      len -= rate_;
      // This marks the block as exhausted, so the next pass through the loop permutes before
      // reading.
      pos_ = rate_;
      continue;
    }
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (size_t i = 0; i < take; ++i) {
      out[i] = static_cast<uint8_t>(lanes_[(pos_ + i) / 8] >> (8 * ((pos_ + i) % 8)));
    }
    pos_ += take;
    out += take;
    len -= take;
  }
}

// Rate 136. The 32-byte digest comes from the first output block, with no further permutation.
void sha3_256(uint8_t out[32], const uint8_t* in, size_t len) {
  Sponge s(Sponge::kSha3_256Rate, Sponge::kSha3Pad);
  s.absorb(in, len);
  s.squeeze(out, 32);
}

// Rate 72. The 64-byte digest fits in the first output block.
void sha3_512(uint8_t out[64], const uint8_t* in, size_t len) {
  Sponge s(Sponge::kSha3_512Rate, Sponge::kSha3Pad);
  s.absorb(in, len);
  s.squeeze(out, 64);
}

}  // namespace vorn::mlkem
