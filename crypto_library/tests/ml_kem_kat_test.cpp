// Known answers for ML-KEM-1024 (public CC0 vectors, README in data/mlkem), all driven through
// the OQS entry points that the rest of the library calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <oqs/oqs.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef VORN_MLKEM_BUILTIN
#include "crypto/ml_kem/ml_kem.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

std::string data_path(const std::string& name) { return std::string(VORN_TEST_DATA) + "/mlkem/" + name; }

std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// "name = value" lines; the value is the text after the last " = " (some names carry a second
// label, as in "dkPKE = NTT(s) = ..."). The first line of a name wins.
std::map<std::string, std::string> read_fields(const std::string& name) {
  std::ifstream in(data_path(name));
  EXPECT_TRUE(in) << name;
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(" = ");
    const size_t last = line.rfind(" = ");
    if (first == std::string::npos) continue;
    fields.emplace(line.substr(0, first), line.substr(last + 3));
  }
  return fields;
}

struct KemDeleter {
  void operator()(OQS_KEM* kem) const { OQS_KEM_free(kem); }
};
using Kem = std::unique_ptr<OQS_KEM, KemDeleter>;

Kem open_kem() {
  OQS_init();
  Kem kem(OQS_KEM_new(OQS_KEM_alg_ml_kem_1024));
  EXPECT_NE(kem, nullptr);
  return kem;
}

Bytes digest(const EVP_MD* md, const Bytes& in) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr), 1);
  return out;
}
Bytes sha3_256(const Bytes& in) { return digest(EVP_sha3_256(), in); }
Bytes sha3_512(const Bytes& in) { return digest(EVP_sha3_512(), in); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FullRunVectors : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    f_ = read_fields(GetParam());
    kem_ = open_kem();
    ASSERT_NE(kem_, nullptr);
  }
  Bytes field(const char* name) { return from_hex(f_.at(name)); }

  std::map<std::string, std::string> f_;
  Kem kem_;
};

// Encapsulation re-derives the matrix from rho inside ek, so the unlucky vector's long
// rejection sampling runs here.
TEST_P(FullRunVectors, EncapsAndDecapsGiveTheListedOutputs) {
  const Bytes ek = field("ek"), dk = field("dk"), m = field("m");
  ASSERT_EQ(ek.size(), kem_->length_public_key);
  ASSERT_EQ(dk.size(), kem_->length_secret_key);
  ASSERT_EQ(m.size(), kem_->length_encaps_seed);
  Bytes c(kem_->length_ciphertext), k(kem_->length_shared_secret);
  ASSERT_EQ(OQS_KEM_encaps_derand(kem_.get(), c.data(), k.data(), ek.data(), m.data()), OQS_SUCCESS);
  EXPECT_EQ(to_hex(c), f_.at("c"));
  EXPECT_EQ(to_hex(k), f_.at("K"));

  Bytes k2(kem_->length_shared_secret);
  ASSERT_EQ(OQS_KEM_decaps(kem_.get(), k2.data(), field("c").data(), dk.data()), OQS_SUCCESS);
  EXPECT_EQ(to_hex(k2), f_.at("K"));
}

#ifdef VORN_MLKEM_BUILTIN
// These vectors expand d with the draft standard's G(d) rather than G(d || k); everything after
// the expansion is the same in both, so the listed keys come out of KeyGen fed with the
// draft's rho || sigma.
TEST_P(FullRunVectors, KeyGenFromTheVectorsSeedExpansionGivesTheListedKeys) {
  const Bytes rho_sigma = sha3_512(field("d"));
  if (f_.count("ρ")) {
    ASSERT_EQ(to_hex(Bytes(rho_sigma.begin(), rho_sigma.begin() + 32)), f_.at("ρ"));
    ASSERT_EQ(to_hex(Bytes(rho_sigma.begin() + 32, rho_sigma.end())), f_.at("σ"));
  }
  Bytes ek(kem_->length_public_key), dk(kem_->length_secret_key);
  vorn::mlkem::keypair_from_expanded_seed(ek.data(), dk.data(), rho_sigma.data(), field("z").data());
  EXPECT_EQ(to_hex(ek), f_.at("ek"));
  EXPECT_EQ(to_hex(dk), f_.at("dk"));
}

#endif

// FIPS 203 as published expands G(d || k) with k = 4. Whatever else KeyGen does, rho (the tail
// of ek) is the first half of that hash and dk is dk_pke || ek || H(ek) || z.
TEST_P(FullRunVectors, KeypairDerandExpandsTheSeedWithTheParameterByte) {
  const Bytes d = field("d"), z = field("z");
  const Bytes rho_sigma = sha3_512(concat(d, Bytes{4}));
  const Bytes seed = concat(d, z);
  ASSERT_EQ(seed.size(), kem_->length_keypair_seed);
  Bytes ek(kem_->length_public_key), dk(kem_->length_secret_key);
  ASSERT_EQ(OQS_KEM_keypair_derand(kem_.get(), ek.data(), dk.data(), seed.data()), OQS_SUCCESS);
  EXPECT_EQ(to_hex(Bytes(ek.end() - 32, ek.end())), to_hex(Bytes(rho_sigma.begin(), rho_sigma.begin() + 32)));
  EXPECT_EQ(Bytes(dk.begin() + 1536, dk.begin() + 3104), ek);
  EXPECT_EQ(Bytes(dk.begin() + 3104, dk.begin() + 3136), sha3_256(ek));
  EXPECT_EQ(Bytes(dk.end() - 32, dk.end()), z);

#ifdef VORN_MLKEM_BUILTIN
  Bytes ek_expected(kem_->length_public_key), dk_expected(kem_->length_secret_key);
  vorn::mlkem::keypair_from_expanded_seed(ek_expected.data(), dk_expected.data(), rho_sigma.data(), z.data());
  EXPECT_EQ(to_hex(ek), to_hex(ek_expected));
  EXPECT_EQ(to_hex(dk), to_hex(dk_expected));
#endif

  Bytes again_ek(kem_->length_public_key), again_dk(kem_->length_secret_key);
  ASSERT_EQ(OQS_KEM_keypair_derand(kem_.get(), again_ek.data(), again_dk.data(), seed.data()), OQS_SUCCESS);
  EXPECT_EQ(again_ek, ek);
  EXPECT_EQ(again_dk, dk);

  Bytes c(kem_->length_ciphertext), k(32), k2(32);
  ASSERT_EQ(OQS_KEM_encaps_derand(kem_.get(), c.data(), k.data(), ek.data(), field("m").data()), OQS_SUCCESS);
  ASSERT_EQ(OQS_KEM_decaps(kem_.get(), k2.data(), c.data(), dk.data()), OQS_SUCCESS);
  EXPECT_EQ(k, k2);
}

INSTANTIATE_TEST_SUITE_P(MlKem1024, FullRunVectors,
                         testing::Values("intermediate-ML-KEM-1024.txt", "unluckysample-ML-KEM-1024.txt"));

// The ciphertext differs from the re-encryption only after a zero byte, where a C string
// comparison would stop and wrongly accept it.
TEST(MlKem1024Vectors, StrcmpCiphertextGivesTheImplicitRejectionKey) {
  auto f = read_fields("strcmp-ML-KEM-1024.txt");
  Kem kem = open_kem();
  ASSERT_NE(kem, nullptr);
  const Bytes dk = from_hex(f.at("dk")), c = from_hex(f.at("c"));
  ASSERT_EQ(dk.size(), kem->length_secret_key);
  ASSERT_EQ(c.size(), kem->length_ciphertext);
  Bytes k(kem->length_shared_secret);
  ASSERT_EQ(OQS_KEM_decaps(kem.get(), k.data(), c.data(), dk.data()), OQS_SUCCESS);
  EXPECT_EQ(to_hex(k), f.at("K"));
}

TEST(MlKem1024Vectors, EveryKeyWithACoefficientOfQOrMoreIsRefused) {
  Kem kem = open_kem();
  ASSERT_NE(kem, nullptr);
  gzFile in = gzopen(data_path("modulus-ML-KEM-1024.txt.gz").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string text;
  char buf[65536];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  gzclose(in);

  const Bytes m(kem->length_encaps_seed, 0x42);
  size_t keys = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const Bytes ek = from_hex(text.substr(start, end - start));
    start = end + 1;
    if (ek.empty()) continue;
    ASSERT_EQ(ek.size(), kem->length_public_key);
    ++keys;
    Bytes c(kem->length_ciphertext), k(kem->length_shared_secret);
    EXPECT_EQ(OQS_KEM_encaps_derand(kem.get(), c.data(), k.data(), ek.data(), m.data()), OQS_ERROR) << "key " << keys;
    EXPECT_EQ(OQS_KEM_encaps(kem.get(), c.data(), k.data(), ek.data()), OQS_ERROR) << "key " << keys;
  }
  EXPECT_EQ(keys, 1040u);
}

}  // namespace
