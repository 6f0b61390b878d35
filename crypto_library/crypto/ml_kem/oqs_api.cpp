/*
 * Exposes ML-KEM-1024 through the liboqs C interface. OQS_KEM_new fills a heap OQS_KEM with the
 * sizes and function pointers of the wrappers in the anonymous namespace, and the OQS_KEM_* entry
 * points dispatch through those pointers. The randomized wrappers draw a seed with OpenSSL's
 * RAND_bytes, call the matching derand wrapper and cleanse the seed. The derand wrappers reject
 * null pointers and map the core functions' boolean results onto OQS_SUCCESS and OQS_ERROR. No
 * lengths are passed, so callers size buffers from the OQS_KEM length fields.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <oqs/oqs.h>

#include <cstdlib>
#include <cstring>

#include "ml_kem.h"

namespace {

namespace mk = vorn::mlkem;

OQS_STATUS ml_kem_1024_keypair_derand(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed) {
  // Null buffers give OQS_ERROR before anything is written; keypair_derand itself has no failure
  // path.
  if (public_key == nullptr || secret_key == nullptr || seed == nullptr) return OQS_ERROR;
  mk::keypair_derand(public_key, secret_key, seed);
  return OQS_SUCCESS;
}

OQS_STATUS ml_kem_1024_keypair(uint8_t* public_key, uint8_t* secret_key) {
  uint8_t seed[mk::kKeypairSeedBytes];
  // RAND_bytes returns 1 only on success; any other result skips key generation.
  if (RAND_bytes(seed, sizeof seed) != 1) return OQS_ERROR;
  const OQS_STATUS status = ml_kem_1024_keypair_derand(public_key, secret_key, seed);
  // d and z alone reproduce the secret key, so the seed is cleansed whatever status the derand
  // call returns.
  OPENSSL_cleanse(seed, sizeof seed);
  return status;
}

OQS_STATUS ml_kem_1024_encaps_derand(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key,
                                     const uint8_t* seed) {
  if (ciphertext == nullptr || shared_secret == nullptr || public_key == nullptr || seed == nullptr) {
    return OQS_ERROR;
  }
  // False from the core means the public key failed the modulus check.
  return mk::encaps_derand(ciphertext, shared_secret, public_key, seed) ? OQS_SUCCESS : OQS_ERROR;
}

OQS_STATUS ml_kem_1024_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key) {
  uint8_t m[mk::kEncapsSeedBytes];
  if (RAND_bytes(m, sizeof m) != 1) return OQS_ERROR;
  const OQS_STATUS status = ml_kem_1024_encaps_derand(ciphertext, shared_secret, public_key, m);
  // m fixes both the ciphertext and the shared secret, so it is cleansed regardless of status.
  OPENSSL_cleanse(m, sizeof m);
  return status;
}

OQS_STATUS ml_kem_1024_decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key) {
  if (shared_secret == nullptr || ciphertext == nullptr || secret_key == nullptr) return OQS_ERROR;
  // The core fails only on a stored H(ek) mismatch; a ciphertext that does not re-encrypt still
  // succeeds, with the implicit-rejection key.
  return mk::decaps(shared_secret, ciphertext, secret_key) ? OQS_SUCCESS : OQS_ERROR;
}

}  // namespace

extern "C" {

// No global state needs setting up.
void OQS_init(void) {}

OQS_KEM* OQS_KEM_new(const char* method_name) {
  // Only the exact ML-KEM-1024 name is recognised; any other name, or null, yields null.
  if (method_name == nullptr || std::strcmp(method_name, OQS_KEM_alg_ml_kem_1024) != 0) return nullptr;
  // calloc zeroes every field not assigned below.
  auto* kem = static_cast<OQS_KEM*>(std::calloc(1, sizeof(OQS_KEM)));
  if (kem == nullptr) return nullptr;
  kem->method_name = OQS_KEM_alg_ml_kem_1024;
  kem->alg_version = "FIPS203";
  kem->claimed_nist_level = 5;
  kem->ind_cca = true;
  kem->length_public_key = mk::kPublicKeyBytes;
  kem->length_secret_key = mk::kSecretKeyBytes;
  kem->length_ciphertext = mk::kCiphertextBytes;
  kem->length_shared_secret = mk::kSharedSecretBytes;
  kem->length_keypair_seed = mk::kKeypairSeedBytes;
  kem->length_encaps_seed = mk::kEncapsSeedBytes;
  kem->keypair_derand = ml_kem_1024_keypair_derand;
  kem->keypair = ml_kem_1024_keypair;
  kem->encaps_derand = ml_kem_1024_encaps_derand;
  kem->encaps = ml_kem_1024_encaps;
  kem->decaps = ml_kem_1024_decaps;
  return kem;
}

// Releases what OQS_KEM_new allocated; std::free accepts null.
void OQS_KEM_free(OQS_KEM* kem) { std::free(kem); }

OQS_STATUS OQS_KEM_keypair_derand(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed) {
  // Each OQS_KEM_* entry checks only kem and its function pointer; buffer null checks happen in
  // the wrappers.
  if (kem == nullptr || kem->keypair_derand == nullptr) return OQS_ERROR;
  return kem->keypair_derand(public_key, secret_key, seed);
}

OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key) {
  if (kem == nullptr || kem->keypair == nullptr) return OQS_ERROR;
  return kem->keypair(public_key, secret_key);
}

OQS_STATUS OQS_KEM_encaps_derand(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                                 const uint8_t* public_key, const uint8_t* seed) {
  if (kem == nullptr || kem->encaps_derand == nullptr) return OQS_ERROR;
  return kem->encaps_derand(ciphertext, shared_secret, public_key, seed);
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key) {
  if (kem == nullptr || kem->encaps == nullptr) return OQS_ERROR;
  return kem->encaps(ciphertext, shared_secret, public_key);
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                          const uint8_t* secret_key) {
  if (kem == nullptr || kem->decaps == nullptr) return OQS_ERROR;
  return kem->decaps(shared_secret, ciphertext, secret_key);
}

}  // extern "C"
