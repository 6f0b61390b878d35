#pragma once

// ML-KEM-1024 (FIPS 203): the deterministic internal algorithms behind the OQS_* entry points.

#include <cstddef>
#include <cstdint>

namespace vorn::mlkem {

constexpr size_t kPublicKeyBytes = 1568;
constexpr size_t kSecretKeyBytes = 3168;
constexpr size_t kCiphertextBytes = 1568;
constexpr size_t kSharedSecretBytes = 32;
constexpr size_t kKeypairSeedBytes = 64;  // d || z
constexpr size_t kEncapsSeedBytes = 32;   // m

void keypair_derand(uint8_t* ek, uint8_t* dk, const uint8_t* seed);
// KeyGen from the 64 bytes rho || sigma that the seed d expands to, and z.
void keypair_from_expanded_seed(uint8_t* ek, uint8_t* dk, const uint8_t* rho_sigma, const uint8_t* z);
// Fails (false) when ek does not pass the modulus check.
bool encaps_derand(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* ek, const uint8_t* m);
// Fails (false) when the hash of the encapsulation key inside dk does not match the one stored
// there. A ciphertext that does not re-encrypt gives the implicit-rejection key, not a failure.
bool decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* dk);

}  // namespace vorn::mlkem
