/*
 * Implements ML-KEM-1024 key generation, encapsulation and decapsulation on top of the polynomial
 * routines. The K-PKE helpers rebuild the matrix A from rho and draw CBD noise from PRF nonces;
 * the exported functions wrap them with the SHA3 hashes that bind keys and ciphertexts.
 * keypair_derand expands d into rho || sigma and lays dk out as dk_pke || ek || H(ek) || z.
 * encaps_derand checks ek's moduli, derives (K, r) and encrypts m. decaps checks H(ek), decrypts,
 * re-encrypts and selects K or the rejection key K_bar by mask, and stack buffers holding secrets
 * are cleansed before return.
 */
#include "ml_kem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "keccak.h"
#include "poly.h"

namespace vorn::mlkem {
namespace {

constexpr int kK = 4;
constexpr unsigned kDu = 11;
constexpr unsigned kDv = 5;
constexpr size_t kPolyBytes = 384;
constexpr size_t kVectorBytes = kK * kPolyBytes;  // 1536
// The 256 coefficients of each of the 4 polynomials at 11 bits give 1408 bytes. v adds 256 * 5 / 8
// = 160, so the ciphertext is 1568 bytes.
constexpr size_t kUBytes = kK * kN * kDu / 8;     // 1408
// 64 * eta bytes: with eta = 2, each coefficient reads four bits, and 256 * 4 / 8 = 128.
constexpr size_t kEtaBytes = 64 * 2;              // PRF output for eta = 2

static_assert(kK == 4, "vectors and matrix rows are sampled four at a time");

using Vector = Poly[kK];
using Matrix = Poly[kK][kK];

// Keeps the compiler from turning mask arithmetic back into a branch.
inline uint8_t value_barrier(uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  // The empty asm claims to read and rewrite v in a register, so the optimizer cannot see that v
  // is an all-zero or all-one mask.
  __asm__("" : "+r"(v));
#endif
  return v;
}

template <typename T>
void wipe(T& object) {
  // For arrays T deduces to the full array type, so sizeof covers the whole buffer rather than a
  // pointer's size.
  OPENSSL_cleanse(&object, sizeof object);
}

// PRF(s, b) = SHAKE-256(s || b), cut to 128 bytes; it is reached only through sample_noise, which
// serves the single polynomial e2.
void prf(uint8_t out[kEtaBytes], const uint8_t seed[32], uint8_t nonce) {
  Sponge s = Sponge::shake256();
  s.absorb(seed, 32);
  s.absorb(&nonce, 1);
  s.squeeze(out, kEtaBytes);
}

void sample_noise(Poly& p, const uint8_t seed[32], uint8_t nonce) {
  uint8_t buf[kEtaBytes];
  prf(buf, seed, nonce);
  sample_cbd2(p, buf);
  wipe(buf);
}

// Noise for the four polynomials of a vector from one seed and four consecutive nonces.
void sample_noise_x4(Vector& v, const uint8_t seed[32], uint8_t first_nonce) {
  // Lane k absorbs seed || (first_nonce + k), 33 bytes, so the four polynomials come from four
  // distinct nonces.
  uint8_t in[4][33];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], seed, 32);
    in[k][32] = static_cast<uint8_t>(first_nonce + k);
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  SpongeX4 prf(Sponge::kShake256Rate, Sponge::kShakePad);
  prf.absorb_once(ins, sizeof in[0]);
  uint8_t buf[4][Sponge::kShake256Rate];
  uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  // One block suffices because the SHAKE-256 rate of 136 bytes exceeds the 128 bytes sample_cbd2
  // reads per lane.
  prf.squeeze_blocks(outs, 1);
  for (int k = 0; k < 4; ++k) sample_cbd2(v[k], buf[k]);
  wipe(in);
  wipe(buf);
}

// Entry (i, j) is A[i][j] = SampleNTT(rho || j || i); the transposed matrix is what encryption
// multiplies by. Row i comes out of one four-way run.
void generate_matrix(Matrix& a, const uint8_t rho[32], bool transposed) {
  for (int i = 0; i < kK; ++i) {
    uint8_t indexes[4][2];
    Poly* const out[4] = {&a[i][0], &a[i][1], &a[i][2], &a[i][3]};
    for (int j = 0; j < kK; ++j) {
      // With transposed false, lane j absorbs j || i and gives A[i][j]; with true it absorbs i ||
      // j, so a[i][j] holds A[j][i].
      indexes[j][0] = static_cast<uint8_t>(transposed ? i : j);
      indexes[j][1] = static_cast<uint8_t>(transposed ? j : i);
    }
    sample_ntt_x4(out, rho, indexes);
  }
}

void encode_vector(uint8_t* out, const Vector& v) {
  for (int i = 0; i < kK; ++i) byte_encode(out + i * kPolyBytes, v[i], 12);
}

void decode_vector(Vector& v, const uint8_t* in) {
  for (int i = 0; i < kK; ++i) byte_decode12_mod_q(v[i], in + i * kPolyBytes);
}

// K-PKE.KeyGen after its seed expansion: ek_pke (1568 bytes) and dk_pke (1536 bytes).
void pke_keygen(uint8_t* ek_pke, uint8_t* dk_pke, const uint8_t rho_sigma[64]) {
  // rho seeds the public matrix and is copied into ek; sigma seeds the secret noise and is not
  // output.
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;

  Matrix a;
  generate_matrix(a, rho, false);

  Vector s, e;
  sample_noise_x4(s, sigma, 0);
  // e takes nonces 4..7 after s's 0..3, so all eight polynomials come from distinct PRF outputs.
  sample_noise_x4(e, sigma, kK);
  for (int i = 0; i < kK; ++i) {
    ntt(s[i]);
    ntt(e[i]);
  }

  Vector t;
  for (int i = 0; i < kK; ++i) {
    // The product carries R^-1; poly_to_montgomery multiplies it back out before e, which is in
    // plain NTT form, is added.
    multiply_accumulate(t[i], a[i], s, kK);
    poly_to_montgomery(t[i]);
    // After ntt's final reduction |e| <= q/2, and |t| < q, so the sum fits in int16 before
    // poly_reduce.
    for (int n = 0; n < kN; ++n) t[i].c[n] = static_cast<int16_t>(t[i].c[n] + e[i].c[n]);
    poly_reduce(t[i]);
    poly_to_unsigned(t[i]);
    // ByteEncode_12 needs [0, q), so t and s leave centred form. s is stored in NTT form, which
    // decryption multiplies by directly.
    poly_to_unsigned(s[i]);
  }
  encode_vector(ek_pke, t);
  // ek = ByteEncode_12(t) || rho: 1536 + 32 = 1568 bytes.
  std::memcpy(ek_pke + kVectorBytes, rho, 32);
  encode_vector(dk_pke, s);

  wipe(s);
  wipe(e);
}

// K-PKE.Encrypt with an encapsulation key that has passed the modulus check.
void pke_encrypt(uint8_t* c, const uint8_t* ek_pke, const uint8_t m[32], const uint8_t r[32]) {
  Vector t;
  decode_vector(t, ek_pke);
  const uint8_t* rho = ek_pke + kVectorBytes;
  Matrix at;
  generate_matrix(at, rho, true);

  Vector y, e1;
  Poly e2;
  sample_noise_x4(y, r, 0);
  sample_noise_x4(e1, r, kK);
  sample_noise(e2, r, 2 * kK);
  // Only y goes into the NTT domain; e1 and e2 are added after inv_ntt, in normal form.
  for (int i = 0; i < kK; ++i) ntt(y[i]);

  Vector u;
  for (int i = 0; i < kK; ++i) {
    multiply_accumulate(u[i], at[i], y, kK);
    // inv_ntt removes the product's R^-1, so u is in standard form before e1 is added.
    inv_ntt(u[i]);
    for (int n = 0; n < kN; ++n) u[i].c[n] = static_cast<int16_t>(u[i].c[n] + e1[i].c[n]);
    poly_reduce(u[i]);
    poly_to_unsigned(u[i]);
    // Each u[i] compresses to 256 * 11 / 8 = 352 bytes at offset i * 352.
    poly_compress(c + i * (kN * kDu / 8), u[i], kDu);
  }

  Poly v;
  // t comes straight from ek: NTT form, coefficients in [0, q), which meets multiply_accumulate's
  // magnitude bound.
  multiply_accumulate(v, t, y, kK);
  inv_ntt(v);
  for (int n = 0; n < kN; ++n) {
    // Decompress_1 of message bit n: 0 or round(q / 2) = 1665, chosen by mask.
    const int16_t bit = static_cast<int16_t>((m[n / 8] >> (n % 8)) & 1);
    const int16_t mu = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
    v.c[n] = static_cast<int16_t>(v.c[n] + e2.c[n] + mu);
  }
  poly_reduce(v);
  poly_to_unsigned(v);
  // c = c1 || c2: v compressed to 5 bits fills the 160 bytes after u's 1408.
  poly_compress(c + kUBytes, v, kDv);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
}

void pke_decrypt(uint8_t m[32], const uint8_t* dk_pke, const uint8_t* c) {
  Vector u;
  for (int i = 0; i < kK; ++i) {
    poly_decompress(u[i], c + i * (kN * kDu / 8), kDu);
    // u is transformed to meet s, which dk_pke holds in NTT form.
    ntt(u[i]);
  }
  Poly v;
  poly_decompress(v, c + kUBytes, kDv);
  Vector s;
  decode_vector(s, dk_pke);

  Poly w;
  multiply_accumulate(w, s, u, kK);
  inv_ntt(w);
  // w = v - s^T u. Compress_1 then rounds each coefficient near q/2 to 1 and each near 0 or q to
  // 0, giving the message bits.
  for (int n = 0; n < kN; ++n) w.c[n] = static_cast<int16_t>(v.c[n] - w.c[n]);
  poly_reduce(w);
  poly_to_unsigned(w);
  poly_compress(m, w, 1);

  wipe(s);
  wipe(w);
}

}  // namespace

void keypair_from_expanded_seed(uint8_t* ek, uint8_t* dk, const uint8_t* rho_sigma, const uint8_t* z) {
  pke_keygen(ek, dk, rho_sigma);
  // dk = dk_pke (1536) || ek (1568) || H(ek) (32) || z (32), 3168 bytes, equal to kSecretKeyBytes.
  std::memcpy(dk + kVectorBytes, ek, kPublicKeyBytes);
  sha3_256(dk + kVectorBytes + kPublicKeyBytes, ek, kPublicKeyBytes);
  std::memcpy(dk + kVectorBytes + kPublicKeyBytes + 32, z, 32);
}

void keypair_derand(uint8_t* ek, uint8_t* dk, const uint8_t* seed) {
  // (rho, sigma) = G(d || k): the parameter-set byte separates the key spaces of the three sets.
  uint8_t g_in[33];
  uint8_t rho_sigma[64];
  std::memcpy(g_in, seed, 32);
  g_in[32] = kK;
  sha3_512(rho_sigma, g_in, sizeof g_in);
  // seed is d || z: d feeds G here, and the second 32 bytes are stored as z.
  keypair_from_expanded_seed(ek, dk, rho_sigma, seed + 32);
  wipe(g_in);
  wipe(rho_sigma);
}

bool encaps_derand(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* ek, const uint8_t* m) {
  for (int i = 0; i < kK; ++i) {
    // Only the 1536 bytes of t are checked. Any 12-bit field of 3329 or more returns false before
    // ciphertext or shared_secret is written.
    if (!coefficients_below_q(ek + i * kPolyBytes)) return false;
  }
  uint8_t g_in[64];
  uint8_t k_r[64];
  std::memcpy(g_in, m, 32);
  // G(m || H(ek)) splits into K (first 32 bytes) and the encryption randomness r (last 32).
  sha3_256(g_in + 32, ek, kPublicKeyBytes);
  sha3_512(k_r, g_in, sizeof g_in);
  pke_encrypt(ciphertext, ek, m, k_r + 32);
  std::memcpy(shared_secret, k_r, kSharedSecretBytes);
  wipe(g_in);
  wipe(k_r);
  return true;
}

bool decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* dk) {
  const uint8_t* dk_pke = dk;
  const uint8_t* ek_pke = dk + kVectorBytes;
  // Offsets follow keypair_from_expanded_seed's layout: H(ek) at byte 3104, z at 3136.
  const uint8_t* h = ek_pke + kPublicKeyBytes;
  const uint8_t* z = h + 32;

  // H(ek) for the key check and K_bar = J(z || c) span the same number of SHA3-256/SHAKE-256
  // blocks, so they run side by side.
  uint8_t z_c[32 + kCiphertextBytes];
  std::memcpy(z_c, z, 32);
  std::memcpy(z_c + 32, ciphertext, kCiphertextBytes);
  uint8_t h_check[32], k_bar[32], unused[2][32];
  uint8_t* const outs[4] = {h_check, k_bar, unused[0], unused[1]};
  const uint8_t* const ins[4] = {ek_pke, z_c, ek_pke, ek_pke};
  const size_t lens[4] = {kPublicKeyBytes, sizeof z_c, kPublicKeyBytes, kPublicKeyBytes};
  const uint8_t pads[4] = {Sponge::kSha3Pad, Sponge::kShakePad, Sponge::kSha3Pad, Sponge::kSha3Pad};
  static_assert(kPublicKeyBytes / Sponge::kSha3_256Rate == (32 + kCiphertextBytes) / Sponge::kShake256Rate);
  // Lanes 2 and 3 hash ek again only to fill the four-way call; their outputs are discarded.
  hash_x4(outs, 32, ins, lens, pads, Sponge::kSha3_256Rate);
  wipe(z_c);
  wipe(unused);
  if (std::memcmp(h_check, h, 32) != 0) {  // public values: a plain compare is fine
    wipe(k_bar);
    // A stored-hash mismatch returns false before shared_secret is written.
    return false;
  }

  uint8_t g_in[64];
  uint8_t k_r[64];
  // m' is written straight into the first half of G's input, so G(m' || h) needs no extra copy.
  pke_decrypt(g_in, dk_pke, ciphertext);
  std::memcpy(g_in + 32, h, 32);
  sha3_512(k_r, g_in, sizeof g_in);

  uint8_t c_prime[kCiphertextBytes];
  // With the r derived from m', re-encryption reproduces c exactly when c was formed from this ek.
  pke_encrypt(c_prime, ek_pke, g_in, k_r + 32);

  uint8_t diff = 0;
  // diff collects all 1568 bytes with no early exit, so the timing does not depend on where the
  // ciphertexts differ.
  for (size_t i = 0; i < kCiphertextBytes; ++i) diff |= ciphertext[i] ^ c_prime[i];
  // 0xff when the ciphertexts differ, 0x00 when they match.
  const uint8_t reject = value_barrier(static_cast<uint8_t>(-((static_cast<unsigned>(diff) + 0xff) >> 8)));
  for (size_t i = 0; i < kSharedSecretBytes; ++i) {
    // The result is K' when reject is 0 and K_bar when it is 0xff. Both paths return true, so the
    // return value does not reveal a rejection.
    shared_secret[i] = static_cast<uint8_t>((k_r[i] & ~reject) | (k_bar[i] & reject));
  }

  wipe(g_in);
  wipe(k_r);
  wipe(k_bar);
  wipe(c_prime);
  return true;
}

}  // namespace vorn::mlkem
