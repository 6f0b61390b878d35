// Run under valgrind: the secret inputs are marked undefined, so any branch or memory address
// that depends on them is reported as a use of an uninitialised value and fails the run.
// Secrets: the message m of encapsulation; s-hat and z of the secret key in decapsulation, for
// a valid and for a rejected ciphertext.
#include <oqs/oqs.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <vector>

int main() {
  OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_ml_kem_1024);
  if (kem == nullptr) return 1;
  std::vector<uint8_t> ek(kem->length_public_key), dk(kem->length_secret_key);
  std::vector<uint8_t> c(kem->length_ciphertext), k(32), k2(32), m(32, 0x5a);
  if (OQS_KEM_keypair(kem, ek.data(), dk.data()) != OQS_SUCCESS) return 1;

  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  const OQS_STATUS encaps = OQS_KEM_encaps_derand(kem, c.data(), k.data(), ek.data(), m.data());
  VALGRIND_MAKE_MEM_DEFINED(c.data(), c.size());
  VALGRIND_MAKE_MEM_DEFINED(k.data(), k.size());
  if (encaps != OQS_SUCCESS) return 1;

  for (int tampered = 0; tampered < 2; ++tampered) {
    if (tampered) c[100] ^= 1;
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), 1536);
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + 3136, 32);
    const OQS_STATUS decaps = OQS_KEM_decaps(kem, k2.data(), c.data(), dk.data());
    VALGRIND_MAKE_MEM_DEFINED(dk.data(), dk.size());
    VALGRIND_MAKE_MEM_DEFINED(k2.data(), k2.size());
    if (decaps != OQS_SUCCESS || (k2 == k) == static_cast<bool>(tampered)) {
      std::fprintf(stderr, "decapsulation gave the wrong key (tampered=%d)\n", tampered);
      return 1;
    }
  }
  OQS_KEM_free(kem);
  return 0;
}
