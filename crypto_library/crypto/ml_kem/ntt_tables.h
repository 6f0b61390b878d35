#pragma once

// Twiddle factors of the NTT, made at compile time, in Montgomery form.

#include <cstdint>

#include "poly.h"

namespace vorn::mlkem::ntt_tables {

constexpr int pow_mod_q(int base, int e) {
  int r = 1;
  for (int i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr int bit_rev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// v * R mod q, as the centred representative.
constexpr int16_t montgomery_form(int v) {
  int m = static_cast<int>((static_cast<int64_t>(v) << 16) % kQ);
  return static_cast<int16_t>(m > kQ / 2 ? m - kQ : m);
}

struct Tables {
  int16_t zetas[128];   // zeta^BitRev7(i), zeta = 17
  int16_t gammas[128];  // zeta^(2 BitRev7(i) + 1), the moduli of the degree-one factors
};

constexpr Tables make_tables() {
  Tables t{};
  for (int i = 0; i < 128; ++i) {
    t.zetas[i] = montgomery_form(pow_mod_q(17, bit_rev7(i)));
    t.gammas[i] = montgomery_form(pow_mod_q(17, 2 * bit_rev7(i) + 1));
  }
  return t;
}

inline constexpr Tables kTables = make_tables();

// 128^-1 * R^2 mod q: scales the inverse transform and removes one R^-1 in the same multiply.
inline constexpr int16_t kInvNttScale = 1441;
inline constexpr int16_t kRSquared = 1353;  // R^2 mod q

}  // namespace vorn::mlkem::ntt_tables
