/*
 * Runs four Keccak-f[1600] states side by side in an interleaved layout: lane i of state k sits at
 * index 4i + k, so one 256-bit vector holds the same lane of all four states. keccak_f1600_x4
 * takes the AVX2 path when the build is x86 with GCC or Clang and the processor reports AVX2.
 * Otherwise it permutes each state in turn with the scalar keccak_f1600. SpongeX4 absorbs one
 * short padded message per state and then squeezes whole blocks. hash_x4 absorbs inputs of several
 * blocks and returns one short output per state. Every temporary state and padded buffer is wiped
 * after use.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "keccak.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Defined only where the target attribute and __builtin_cpu_supports are available. Elsewhere only
// the portable path is compiled.
#define VORN_KECCAK_AVX2 1
#include <immintrin.h>
#endif

namespace vorn::mlkem {
namespace {

#ifdef VORN_KECCAK_AVX2

// The same per-round constants as the scalar permutation. Below, each is broadcast to all four
// states before being XORed in.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Lets just these functions use AVX2 instructions without building the whole file for AVX2. They
// must only run after have_avx2 has returned true.
#define VORN_AVX2 __attribute__((target("avx2")))

// AVX2 has no 64-bit rotate, so the rotate is two shifts ORed together. As in the scalar code, n
// stays within 1 to 63.
VORN_AVX2 inline __m256i rol(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
}

// Pairing the first four XORs gives a dependency depth of three instead of four.
VORN_AVX2 inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// The scalar permutation's round structure with each lane variable holding the same lane of
// all four states.
VORN_AVX2 void keccak_f1600_x4_avx2(uint64_t* lanes) {
  // The 100 words are read as 25 vectors, and vector j holds lane j of states 0 to 3. Unaligned
  // loads and stores accept any buffer alignment.
  __m256i* s = reinterpret_cast<__m256i*>(lanes);
  __m256i a00 = _mm256_loadu_si256(s + 0), a10 = _mm256_loadu_si256(s + 1), a20 = _mm256_loadu_si256(s + 2),
          a30 = _mm256_loadu_si256(s + 3), a40 = _mm256_loadu_si256(s + 4);
  __m256i a01 = _mm256_loadu_si256(s + 5), a11 = _mm256_loadu_si256(s + 6), a21 = _mm256_loadu_si256(s + 7),
          a31 = _mm256_loadu_si256(s + 8), a41 = _mm256_loadu_si256(s + 9);
  __m256i a02 = _mm256_loadu_si256(s + 10), a12 = _mm256_loadu_si256(s + 11), a22 = _mm256_loadu_si256(s + 12),
          a32 = _mm256_loadu_si256(s + 13), a42 = _mm256_loadu_si256(s + 14);
  __m256i a03 = _mm256_loadu_si256(s + 15), a13 = _mm256_loadu_si256(s + 16), a23 = _mm256_loadu_si256(s + 17),
          a33 = _mm256_loadu_si256(s + 18), a43 = _mm256_loadu_si256(s + 19);
  __m256i a04 = _mm256_loadu_si256(s + 20), a14 = _mm256_loadu_si256(s + 21), a24 = _mm256_loadu_si256(s + 22),
          a34 = _mm256_loadu_si256(s + 23), a44 = _mm256_loadu_si256(s + 24);
  __m256i e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42;
  __m256i e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
  __m256i b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
  // Same two-rounds-per-iteration structure as the scalar code, so the result is back in the a
  // variables after 24 rounds.
  for (int round = 0; round < 24; round += 2) {
    c0 = xor5(a00, a01, a02, a03, a04);
    c1 = xor5(a10, a11, a12, a13, a14);
    c2 = xor5(a20, a21, a22, a23, a24);
    c3 = xor5(a30, a31, a32, a33, a34);
    c4 = xor5(a40, a41, a42, a43, a44);
    d0 = _mm256_xor_si256(c4, rol(c1, 1));
    d1 = _mm256_xor_si256(c0, rol(c2, 1));
    d2 = _mm256_xor_si256(c1, rol(c3, 1));
    d3 = _mm256_xor_si256(c2, rol(c4, 1));
    d4 = _mm256_xor_si256(c3, rol(c0, 1));
    b0 = _mm256_xor_si256(a00, d0);
    b1 = rol(_mm256_xor_si256(a11, d1), 44);
    b2 = rol(_mm256_xor_si256(a22, d2), 43);
    b3 = rol(_mm256_xor_si256(a33, d3), 21);
    b4 = rol(_mm256_xor_si256(a44, d4), 14);
    // _mm256_andnot_si256(x, y) computes ~x & y, which is exactly chi's term. The constant is
    // replicated into all four states.
    e00 = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)),
                           _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    e10 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e20 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e30 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e40 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(a30, d3), 28);
    b1 = rol(_mm256_xor_si256(a41, d4), 20);
    b2 = rol(_mm256_xor_si256(a02, d0), 3);
    b3 = rol(_mm256_xor_si256(a13, d1), 45);
    b4 = rol(_mm256_xor_si256(a24, d2), 61);
    e01 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    e11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e21 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e31 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e41 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(a10, d1), 1);
    b1 = rol(_mm256_xor_si256(a21, d2), 6);
    b2 = rol(_mm256_xor_si256(a32, d3), 25);
    b3 = rol(_mm256_xor_si256(a43, d4), 8);
    b4 = rol(_mm256_xor_si256(a04, d0), 18);
    e02 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    e12 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e32 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e42 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(a40, d4), 27);
    b1 = rol(_mm256_xor_si256(a01, d0), 36);
    b2 = rol(_mm256_xor_si256(a12, d1), 10);
    b3 = rol(_mm256_xor_si256(a23, d2), 15);
    b4 = rol(_mm256_xor_si256(a34, d3), 56);
    e03 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    e13 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e23 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e33 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e43 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(a20, d2), 62);
    b1 = rol(_mm256_xor_si256(a31, d3), 55);
    b2 = rol(_mm256_xor_si256(a42, d4), 39);
    b3 = rol(_mm256_xor_si256(a03, d0), 41);
    b4 = rol(_mm256_xor_si256(a14, d1), 2);
    e04 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    e14 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e24 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e34 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e44 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    c0 = xor5(e00, e01, e02, e03, e04);
    c1 = xor5(e10, e11, e12, e13, e14);
    c2 = xor5(e20, e21, e22, e23, e24);
    c3 = xor5(e30, e31, e32, e33, e34);
    c4 = xor5(e40, e41, e42, e43, e44);
    d0 = _mm256_xor_si256(c4, rol(c1, 1));
    d1 = _mm256_xor_si256(c0, rol(c2, 1));
    d2 = _mm256_xor_si256(c1, rol(c3, 1));
    d3 = _mm256_xor_si256(c2, rol(c4, 1));
    d4 = _mm256_xor_si256(c3, rol(c0, 1));
    b0 = _mm256_xor_si256(e00, d0);
    b1 = rol(_mm256_xor_si256(e11, d1), 44);
    b2 = rol(_mm256_xor_si256(e22, d2), 43);
    b3 = rol(_mm256_xor_si256(e33, d3), 21);
    b4 = rol(_mm256_xor_si256(e44, d4), 14);
    a00 = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)),
                           _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round + 1])));
    a10 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a20 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a30 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a40 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(e30, d3), 28);
    b1 = rol(_mm256_xor_si256(e41, d4), 20);
    b2 = rol(_mm256_xor_si256(e02, d0), 3);
    b3 = rol(_mm256_xor_si256(e13, d1), 45);
    b4 = rol(_mm256_xor_si256(e24, d2), 61);
    a01 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    a11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a21 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a31 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a41 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(e10, d1), 1);
    b1 = rol(_mm256_xor_si256(e21, d2), 6);
    b2 = rol(_mm256_xor_si256(e32, d3), 25);
    b3 = rol(_mm256_xor_si256(e43, d4), 8);
    b4 = rol(_mm256_xor_si256(e04, d0), 18);
    a02 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    a12 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a32 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a42 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(e40, d4), 27);
    b1 = rol(_mm256_xor_si256(e01, d0), 36);
    b2 = rol(_mm256_xor_si256(e12, d1), 10);
    b3 = rol(_mm256_xor_si256(e23, d2), 15);
    b4 = rol(_mm256_xor_si256(e34, d3), 56);
    a03 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    a13 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a23 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a33 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a43 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
    b0 = rol(_mm256_xor_si256(e20, d2), 62);
    b1 = rol(_mm256_xor_si256(e31, d3), 55);
    b2 = rol(_mm256_xor_si256(e42, d4), 39);
    b3 = rol(_mm256_xor_si256(e03, d0), 41);
    b4 = rol(_mm256_xor_si256(e14, d1), 2);
    a04 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    a14 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    a24 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    a34 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    a44 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
  }
  // Lane j goes back to vector j, the same layout that was loaded.
  _mm256_storeu_si256(s + 0, a00);
  _mm256_storeu_si256(s + 1, a10);
  _mm256_storeu_si256(s + 2, a20);
  _mm256_storeu_si256(s + 3, a30);
  _mm256_storeu_si256(s + 4, a40);
  _mm256_storeu_si256(s + 5, a01);
  _mm256_storeu_si256(s + 6, a11);
  _mm256_storeu_si256(s + 7, a21);
  _mm256_storeu_si256(s + 8, a31);
  _mm256_storeu_si256(s + 9, a41);
  _mm256_storeu_si256(s + 10, a02);
  _mm256_storeu_si256(s + 11, a12);
  _mm256_storeu_si256(s + 12, a22);
  _mm256_storeu_si256(s + 13, a32);
  _mm256_storeu_si256(s + 14, a42);
  _mm256_storeu_si256(s + 15, a03);
  _mm256_storeu_si256(s + 16, a13);
  _mm256_storeu_si256(s + 17, a23);
  _mm256_storeu_si256(s + 18, a33);
  _mm256_storeu_si256(s + 19, a43);
  _mm256_storeu_si256(s + 20, a04);
  _mm256_storeu_si256(s + 21, a14);
  _mm256_storeu_si256(s + 22, a24);
  _mm256_storeu_si256(s + 23, a34);
  _mm256_storeu_si256(s + 24, a44);
}

// The processor check runs once, on first call; the function-local static makes that
// initialization thread-safe.
bool have_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

// Gathers state k from every fourth word into a contiguous array, permutes it, and scatters it
// back. The array held copies of the states, so it is wiped afterwards.
void keccak_f1600_x4_portable(uint64_t* lanes) {
  uint64_t one[25];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) one[i] = lanes[4 * i + k];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) lanes[4 * i + k] = one[i];
  }
  OPENSSL_cleanse(one, sizeof one);
}

}  // namespace

// The two paths give the same result; the choice only changes speed.
void keccak_f1600_x4(uint64_t lanes[100]) {
#ifdef VORN_KECCAK_AVX2
  if (have_avx2()) {
    keccak_f1600_x4_avx2(lanes);
    return;
  }
#endif
  keccak_f1600_x4_portable(lanes);
}

// Clears all four states before the memory is released.
SpongeX4::~SpongeX4() { OPENSSL_cleanse(lanes_, sizeof lanes_); }

// Expects a zeroed state and len < rate_, so the pad byte at offset len falls inside the block; it
// is meant to be called once per object. Byte i of message k goes to interleaved word 4 * (i / 8)
// + k. Example with rate 168 and len 34: the pad byte lands in lane 4 at bit 16, and 0x80 at byte
// 167 lands in lane 20 at bit 56.
void SpongeX4::absorb_once(const uint8_t* const in[4], size_t len) {
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < len; ++i) {
      lanes_[4 * (i / 8) + k] ^= static_cast<uint64_t>(in[k][i]) << (8 * (i % 8));
    }
    lanes_[4 * (len / 8) + k] ^= static_cast<uint64_t>(pad_) << (8 * (len % 8));
    lanes_[4 * ((rate_ - 1) / 8) + k] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  }
  keccak_f1600_x4(lanes_);
  // The permutation that follows padding has already produced the first output block, so the first
  // squeeze must not permute again.
  fresh_ = true;
}

// Each out[k] needs room for blocks * rate_ bytes. Every block after the first one since
// absorb_once is preceded by a permutation, so successive calls continue one output stream.
// Example: squeeze_blocks(out, 2) right after absorb reads the current state, then permutes and
// reads again.
void SpongeX4::squeeze_blocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    if (!fresh_) keccak_f1600_x4(lanes_);
    fresh_ = false;
    for (int k = 0; k < 4; ++k) {
      uint8_t* o = out[k] + b * rate_;
      for (size_t i = 0; i < rate_ / 8; ++i) {
        const uint64_t v = lanes_[4 * i + k];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(o + 8 * i, &v, 8);
#else
        for (int byte = 0; byte < 8; ++byte) o[8 * i + byte] = static_cast<uint8_t>(v >> (8 * byte));
#endif
      }
    }
  }
}

// Every message is padded to whole blocks first, so each block is absorbed the same way into all
// four states.
void hash_x4(uint8_t* const out[4], size_t out_len, const uint8_t* const in[4], const size_t len[4],
             const uint8_t pad[4], size_t rate) {
  // The longest allowed input plus one block of the largest rate, which the padding may add.
  constexpr size_t kMaxBytes = 2048 + 168;
  // Only len[0] sets the block count, so all four lengths must give the same len / rate. Padding
  // needs at least one byte: with rate 136, len 100 gives 1 block, and len 136 gives 2, the second
  // being padding only.
  const size_t blocks = len[0] / rate + 1;
  // Each message padded out to whole blocks, so every block goes into the state the same way.
  alignas(8) uint8_t padded[4][kMaxBytes];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(padded[k], in[k], len[k]);
    // Zeroes from the end of the message to the end of the last block, so the XORs below start
    // from zero.
    std::memset(padded[k] + len[k], 0, blocks * rate - len[k]);
    // Each state gets its own pad byte at offset len[k] and 0x80 at the last byte of the final
    // block. When len[k] == blocks * rate - 1 the two merge on one byte by XOR.
    padded[k][len[k]] ^= pad[k];
    padded[k][blocks * rate - 1] ^= 0x80;
  }
  // The four states start from zero.
  alignas(32) uint64_t lanes[100] = {};
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < 4; ++k) {
      const uint8_t* block = padded[k] + b * rate;
      for (size_t i = 0; i < rate / 8; ++i) {
        uint64_t v = 0;
        // Little-endian lane load, matching load64 in the scalar sponge.
        for (int byte = 7; byte >= 0; --byte) v = (v << 8) | block[8 * i + byte];
        lanes[4 * i + k] ^= v;
      }
    }
    // One permutation per block advances all four states together.
    keccak_f1600_x4(lanes);
  }
  // Since out_len <= rate, every output byte comes from the state left after the last absorbed
  // block, with no extra permutation. Byte i of output k is read from interleaved word 4 * (i / 8)
  // + k.
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < out_len; ++i) out[k][i] = static_cast<uint8_t>(lanes[4 * (i / 8) + k] >> (8 * (i % 8)));
  }
  // Both buffers held input and state material for all four hashes, so both are cleared before
  // returning.
  OPENSSL_cleanse(padded, sizeof padded);
  OPENSSL_cleanse(lanes, sizeof lanes);
}

}  // namespace vorn::mlkem
