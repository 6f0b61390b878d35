/*
 * Checks the ML-KEM-1024 code in two layers. When the built-in implementation is compiled in, its
 * Keccak sponge, SHA-3 hashes and four-way permutation are compared with OpenSSL or with
 * single-state runs. Its compression and decompression are compared with their formulas, and its
 * dispatching transforms and rejection sampling with the portable versions. The OQS entry points
 * are always tested: names and sizes, round trips, fresh randomness, implicit rejection, the
 * secret-key hash check, the public-key modulus check and null arguments. openssl_digest is the
 * reference hash for both layers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <oqs/oqs.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef VORN_MLKEM_BUILTIN
#include "crypto/ml_kem/keccak.h"
#include "crypto/ml_kem/poly.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// For an extendable-output function such as SHAKE, out_len decides how many bytes are squeezed.
// For a fixed digest the final call writes the digest's own size, so callers pass exactly that
// size (32 or 64).
Bytes openssl_digest(const EVP_MD* md, const Bytes& in, size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), nullptr), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

#ifdef VORN_MLKEM_BUILTIN
namespace mk = vorn::mlkem;

// Deterministic bytes i*131 + salt, reduced mod 256; salt 7 gives 7, 138, 13, … (269 wraps to 13),
// so different salts give different inputs.
Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + salt);
  return b;
}

// Lengths on both sides of every rate (72, 136, 168) and a few blocks long.
const size_t kLengths[] = {0, 1, 33, 34, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1568, 1600};

TEST(MlKemKeccak, Sha3MatchesOpenSsl) {
  for (size_t len : kLengths) {
    const Bytes in = pattern(len, 7);
    Bytes out256(32), out512(64);
    mk::sha3_256(out256.data(), in.data(), in.size());
    mk::sha3_512(out512.data(), in.data(), in.size());
    EXPECT_EQ(out256, openssl_digest(EVP_sha3_256(), in, 32)) << len;
    EXPECT_EQ(out512, openssl_digest(EVP_sha3_512(), in, 64)) << len;
  }
}

// Absorbing and squeezing in uneven pieces gives the same stream as OpenSSL's one-shot output,
// well past the 575 bytes that a single SHAKE-128 call of OpenSSL 3.0 would be asked for.
TEST(MlKemKeccak, ShakeInPiecesMatchesOpenSslOneShot) {
  // Pairs each sponge rate with the OpenSSL digest that serves as the reference.
  struct Case {
    const char* name;
    size_t rate;
    const EVP_MD* md;
  };
  const Case cases[] = {{"SHAKE-128", mk::Sponge::kShake128Rate, EVP_shake128()},
                        {"SHAKE-256", mk::Sponge::kShake256Rate, EVP_shake256()}};
  // Piece sizes below, at and above the SHAKE-128 rate of 168, so absorb and squeeze calls start
  // and end in the middle of blocks as well as on block edges.
  const size_t pieces[] = {1, 3, 5, 64, 167, 168, 200};
  for (const Case& c : cases) {
    for (size_t len : kLengths) {
      const Bytes in = pattern(len, 3);
      const size_t out_len = 1200;
      const Bytes expected = openssl_digest(c.md, in, out_len);
      for (size_t piece : pieces) {
        mk::Sponge s(c.rate, mk::Sponge::kShakePad);
        // The last piece is cut short with std::min so no call reads past the input; an empty
        // input makes no absorb call at all.
        for (size_t off = 0; off < in.size(); off += piece) s.absorb(in.data() + off, std::min(piece, in.size() - off));
        Bytes out(out_len);
        for (size_t off = 0; off < out_len; off += piece) s.squeeze(out.data() + off, std::min(piece, out_len - off));
        EXPECT_EQ(out, expected) << c.name << " input " << len << " piece " << piece;
      }
    }
  }
}

// lanes uses the interleaved layout in which lanes[4*i + k] is lane i of state k. Each of the
// three rounds permutes the previous output again, so a mismatch shows up in any round.
TEST(MlKemKeccak, FourWayPermutationMatchesFourSingleOnes) {
  uint64_t lanes[100];
  uint64_t single[4][25];
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 4; ++k)
      single[k][i] = lanes[4 * i + k] = 0x9e3779b97f4a7c15ULL * (i + 1) ^ (static_cast<uint64_t>(k) << 56);
  }
  for (int round = 0; round < 3; ++round) {
    mk::keccak_f1600_x4(lanes);
    for (auto& s : single) mk::keccak_f1600(s);
    for (int i = 0; i < 25; ++i) {
      for (int k = 0; k < 4; ++k) ASSERT_EQ(lanes[4 * i + k], single[k][i]) << "lane " << i << " state " << k;
    }
  }
}

TEST(MlKemArithmetic, CompressAndDecompressMatchTheirDefinitions) {
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    for (uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) mod 2^d, with exact integer division
      const uint32_t expected = ((x << d) * 2 + 3329) / (2 * 3329) % (1u << d);
      ASSERT_EQ(mk::compress(static_cast<uint16_t>(x), d), expected) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      // round(q*y / 2^d) as floor((2qy + 2^d) / 2^(d+1)); for d=1, y=1: (6658+2)/4 = 1665.
      const uint32_t expected = (y * 3329 * 2 + (1u << d)) / (2u << d);
      ASSERT_EQ(mk::decompress(static_cast<uint16_t>(y), d), expected) << "d=" << d << " y=" << y;
    }
  }
}

// The dispatching transforms (vector code where the processor has it) agree value for value
// with the portable ones over the whole input range they are used on (|c| < q).
TEST(MlKemArithmetic, TransformsMatchThePortableOnes) {
  // A xorshift generator with a fixed seed, so every run sees the same inputs. x % 6657 lies in
  // 0..6656, and subtracting 3328 maps it to -3328..3328.
  uint64_t x = 0x243f6a8885a308d3ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int16_t>(static_cast<int>(x % (2 * 3329 - 1)) - 3328);
  };
  for (int round = 0; round < 200; ++round) {
    mk::Poly a[4], b[4];
    for (int v = 0; v < 4; ++v) {
      for (int i = 0; i < mk::kN; ++i) {
        a[v].c[i] = next();
        b[v].c[i] = next();
      }
    }
    mk::Poly f = a[0], g = a[0];
    mk::ntt(f);
    mk::portable::ntt(g);
    ASSERT_EQ(0, std::memcmp(f.c, g.c, sizeof f.c)) << "ntt, round " << round;
    f = a[1];
    g = a[1];
    mk::inv_ntt(f);
    mk::portable::inv_ntt(g);
    ASSERT_EQ(0, std::memcmp(f.c, g.c, sizeof f.c)) << "inv_ntt, round " << round;
    // f and g hold equal values at this point because of the previous assertion, so the comparison
    // is valid whatever multiply_accumulate does with their prior contents.
    mk::multiply_accumulate(f, a, b, 4);
    mk::portable::multiply_accumulate(g, a, b, 4);
    ASSERT_EQ(0, std::memcmp(f.c, g.c, sizeof f.c)) << "multiply_accumulate, round " << round;
  }
}

// Rejection sampling from any starting fill and buffer length, with candidates on both sides of
// q (bytes drawn so that about half are refused), against the portable step.
TEST(MlKemArithmetic, RejectionSamplingMatchesThePortableStep) {
  uint64_t x = 0x13198a2e03707344ULL;
  for (int round = 0; round < 300; ++round) {
    uint8_t buf[504];
    for (uint8_t& b : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x >> 24);
    }
    // start runs 0..256 and len is a multiple of 3 from 0 to 504, which is the whole buffer at its
    // largest.
    const int start = static_cast<int>(x % 257);
    const size_t len = 3 * static_cast<size_t>((x >> 16) % 169);
    mk::Poly f{}, g{};
    const int jf = mk::take_uniform(f.c, start, buf, len);
    const int jg = mk::portable::take_uniform(g.c, start, buf, len);
    ASSERT_EQ(jf, jg) << round;
    // Only the first jf coefficients are compared, since those are the ones the calls report as
    // filled.
    ASSERT_EQ(0, std::memcmp(f.c, g.c, sizeof(int16_t) * static_cast<size_t>(jf))) << round;
  }
}
#endif

struct KemDeleter {
  void operator()(OQS_KEM* kem) const { OQS_KEM_free(kem); }
};
using Kem = std::unique_ptr<OQS_KEM, KemDeleter>;

// Each test gets a fresh ML-KEM-1024 key pair from OQS_KEM_keypair.
class MlKemApi : public testing::Test {
 protected:
  void SetUp() override {
    OQS_init();
    kem_.reset(OQS_KEM_new(OQS_KEM_alg_ml_kem_1024));
    ASSERT_NE(kem_, nullptr);
    ek_.resize(kem_->length_public_key);
    dk_.resize(kem_->length_secret_key);
    ASSERT_EQ(OQS_KEM_keypair(kem_.get(), ek_.data(), dk_.data()), OQS_SUCCESS);
  }

  Kem kem_;
  Bytes ek_, dk_;
};

TEST(MlKemNames, OnlyMlKem1024Opens) {
  OQS_init();
  // Near misses, another parameter set, an empty name and names with extra characters must all be
  // refused. OQS_KEM_free is handed the null result each time.
  for (const char* name : {"ML-KEM-768", "ML-KEM-512", "Kyber1024", "", "ML-KEM-1024 ", "ML-KEM-10240"}) {
    OQS_KEM* kem = OQS_KEM_new(name);
    EXPECT_EQ(kem, nullptr) << name;
    OQS_KEM_free(kem);
  }
  Kem kem(OQS_KEM_new("ML-KEM-1024"));
  ASSERT_NE(kem, nullptr);
  EXPECT_STREQ(kem->method_name, "ML-KEM-1024");
  EXPECT_EQ(kem->length_public_key, 1568u);
  EXPECT_EQ(kem->length_secret_key, 3168u);
  EXPECT_EQ(kem->length_ciphertext, 1568u);
  EXPECT_EQ(kem->length_shared_secret, 32u);
  EXPECT_EQ(kem->length_keypair_seed, 64u);
  EXPECT_EQ(kem->length_encaps_seed, 32u);
}

TEST_F(MlKemApi, EncapsulatedKeyComesBackFromDecaps) {
  for (int round = 0; round < 5; ++round) {
    Bytes c(kem_->length_ciphertext), k(32), k2(32);
    ASSERT_EQ(OQS_KEM_encaps(kem_.get(), c.data(), k.data(), ek_.data()), OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_decaps(kem_.get(), k2.data(), c.data(), dk_.data()), OQS_SUCCESS);
    EXPECT_EQ(k, k2);
  }
  // The function pointers of the object are the same operations.
  Bytes c(kem_->length_ciphertext), k(32), k2(32);
  // Calls the operations through the object's function pointers rather than the OQS_KEM_ wrappers.
  ASSERT_EQ(kem_->encaps(c.data(), k.data(), ek_.data()), OQS_SUCCESS);
  ASSERT_EQ(kem_->decaps(k2.data(), c.data(), dk_.data()), OQS_SUCCESS);
  EXPECT_EQ(k, k2);
}

TEST_F(MlKemApi, FreshKeyPairsAndEncapsulationsDiffer) {
  Bytes ek2(kem_->length_public_key), dk2(kem_->length_secret_key);
  ASSERT_EQ(OQS_KEM_keypair(kem_.get(), ek2.data(), dk2.data()), OQS_SUCCESS);
  EXPECT_NE(ek_, ek2);
  EXPECT_NE(dk_, dk2);
  Bytes c1(kem_->length_ciphertext), c2(kem_->length_ciphertext), k1(32), k2(32);
  ASSERT_EQ(OQS_KEM_encaps(kem_.get(), c1.data(), k1.data(), ek_.data()), OQS_SUCCESS);
  ASSERT_EQ(OQS_KEM_encaps(kem_.get(), c2.data(), k2.data(), ek_.data()), OQS_SUCCESS);
  EXPECT_NE(c1, c2);
  EXPECT_NE(k1, k2);
}

// A changed ciphertext decapsulates to J(z || c) = SHAKE-256(z || c, 32), z being the last 32
// bytes of the secret key, and the call still succeeds.
TEST_F(MlKemApi, TamperedCiphertextGivesTheImplicitRejectionKey) {
  Bytes c(kem_->length_ciphertext), k(32);
  ASSERT_EQ(OQS_KEM_encaps(kem_.get(), c.data(), k.data(), ek_.data()), OQS_SUCCESS);
  const Bytes z(dk_.end() - 32, dk_.end());
  // Covers the first and last ciphertext bytes, a middle byte and the adjacent pair 1407/1408.
  for (size_t pos : {size_t{0}, size_t{700}, size_t{1407}, size_t{1408}, size_t{1567}}) {
    Bytes bad = c;
    bad[pos] ^= 0x01;
    // Builds z || c' as the input to the reference SHAKE-256 hash.
    Bytes input = z;
    input.insert(input.end(), bad.begin(), bad.end());
    const Bytes expected = openssl_digest(EVP_shake256(), input, 32);
    Bytes k2(32);
    ASSERT_EQ(OQS_KEM_decaps(kem_.get(), k2.data(), bad.data(), dk_.data()), OQS_SUCCESS) << pos;
    EXPECT_EQ(k2, expected) << pos;
    EXPECT_NE(k2, k) << pos;
  }
}

// The secret key embeds ek and H(ek) at bytes 1536..3135; a change to either is refused.
TEST_F(MlKemApi, DecapsRefusesASecretKeyWhoseEmbeddedHashDoesNotMatch) {
  Bytes c(kem_->length_ciphertext), k(32);
  ASSERT_EQ(OQS_KEM_encaps(kem_.get(), c.data(), k.data(), ek_.data()), OQS_SUCCESS);
  // The first and last bytes of the embedded ek (1536, 3103) and of H(ek) (3104, 3135).
  for (size_t pos : {size_t{1536}, size_t{3103}, size_t{3104}, size_t{3135}}) {
    Bytes bad = dk_;
    bad[pos] ^= 0x80;
    Bytes k2(32);
    EXPECT_EQ(OQS_KEM_decaps(kem_.get(), k2.data(), c.data(), bad.data()), OQS_ERROR) << pos;
  }
}

// Coefficient 0 of ek is its first 12 bits: q - 1 passes the modulus check, q fails it.
TEST_F(MlKemApi, ModulusCheckBoundary) {
  struct Case {
    uint16_t coefficient;
    OQS_STATUS expected;
  };
  for (const Case& tc : {Case{3329 - 1, OQS_SUCCESS}, Case{3329, OQS_ERROR}, Case{4095, OQS_ERROR}}) {
    Bytes ek = ek_;
    // Coefficient 0 takes all of ek[0] and the low nibble of ek[1]; the high nibble belongs to the
    // next coefficient and is kept. For example, 3329 = 0xD01 stores 0x01 and nibble 0xD.
    ek[0] = static_cast<uint8_t>(tc.coefficient);
    ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | (tc.coefficient >> 8));
    Bytes c(kem_->length_ciphertext), k(32);
    EXPECT_EQ(OQS_KEM_encaps(kem_.get(), c.data(), k.data(), ek.data()), tc.expected) << tc.coefficient;
  }
}

// Each entry point given a null object must return OQS_ERROR, and freeing null must return without
// crashing.
TEST(MlKemNullArguments, FailInsteadOfCrashing) {
  Kem kem(OQS_KEM_new(OQS_KEM_alg_ml_kem_1024));
  ASSERT_NE(kem, nullptr);
  Bytes ek(1568), dk(3168), c(1568), k(32);
  EXPECT_EQ(OQS_KEM_keypair(nullptr, ek.data(), dk.data()), OQS_ERROR);
  EXPECT_EQ(OQS_KEM_encaps(nullptr, c.data(), k.data(), ek.data()), OQS_ERROR);
  EXPECT_EQ(OQS_KEM_decaps(nullptr, k.data(), c.data(), dk.data()), OQS_ERROR);
  OQS_KEM_free(nullptr);
}

}  // namespace
