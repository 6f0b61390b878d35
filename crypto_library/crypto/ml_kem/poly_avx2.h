#pragma once

// AVX2 versions of the NTT and the NTT-domain products, value for value the same as the
// portable ones; used when the processor has AVX2.

#include "poly.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VORN_MLKEM_AVX2 1

namespace vorn::mlkem::avx2 {

bool available();
void ntt(Poly& p);
void inv_ntt(Poly& p);
void multiply_accumulate(Poly& r, const Poly* a, const Poly* b, int k);
int take_uniform(int16_t* c, int j, const uint8_t* buf, size_t len);

}  // namespace vorn::mlkem::avx2

#endif
