/* The ML-KEM-1024 subset of the liboqs C API, implemented by the crypto library itself when
 * liboqs is not installed. Names, signatures and the OQS_KEM layout follow liboqs so that code
 * written against either builds unchanged. */
#ifndef VORN_OQS_OQS_H
#define VORN_OQS_OQS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define OQS_API __attribute__((visibility("default")))
#else
#define OQS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { OQS_ERROR = -1, OQS_SUCCESS = 0, OQS_EXTERNAL_LIB_ERROR_OPENSSL = 50 } OQS_STATUS;

#define OQS_KEM_alg_ml_kem_1024 "ML-KEM-1024"

#define OQS_KEM_ml_kem_1024_length_public_key 1568
#define OQS_KEM_ml_kem_1024_length_secret_key 3168
#define OQS_KEM_ml_kem_1024_length_ciphertext 1568
#define OQS_KEM_ml_kem_1024_length_shared_secret 32
#define OQS_KEM_ml_kem_1024_length_keypair_seed 64
#define OQS_KEM_ml_kem_1024_length_encaps_seed 32

typedef struct OQS_KEM {
  const char* method_name;
  const char* alg_version;
  uint8_t claimed_nist_level;
  bool ind_cca;
  size_t length_public_key;
  size_t length_secret_key;
  size_t length_ciphertext;
  size_t length_shared_secret;
  size_t length_keypair_seed;
  size_t length_encaps_seed;
  OQS_STATUS (*keypair_derand)(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
  OQS_STATUS (*keypair)(uint8_t* public_key, uint8_t* secret_key);
  OQS_STATUS(*encaps_derand)
  (uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key, const uint8_t* seed);
  OQS_STATUS (*encaps)(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
  OQS_STATUS (*decaps)(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);
} OQS_KEM;

OQS_API void OQS_init(void);

/* NULL for any name but OQS_KEM_alg_ml_kem_1024. */
OQS_API OQS_KEM* OQS_KEM_new(const char* method_name);
OQS_API void OQS_KEM_free(OQS_KEM* kem);

/* seed: d || z, 64 bytes. */
OQS_API OQS_STATUS OQS_KEM_keypair_derand(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key,
                                          const uint8_t* seed);
OQS_API OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key);
/* seed: the 32-byte message m. */
OQS_API OQS_STATUS OQS_KEM_encaps_derand(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                                         const uint8_t* public_key, const uint8_t* seed);
OQS_API OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                                  const uint8_t* public_key);
OQS_API OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                                  const uint8_t* secret_key);

#ifdef __cplusplus
}
#endif

#endif
