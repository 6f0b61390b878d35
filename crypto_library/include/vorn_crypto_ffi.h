/*
 * vorn_crypto_ffi: post-quantum file encryption (ML-KEM-1024 + AES-256-GCM) behind a C ABI.
 *
 * Strings are NUL-terminated UTF-8. Every string the library hands out, returned or written
 * through an out pointer, is owned by the caller and released with vorn_free_string exactly once.
 * Byte buffers cross as a pointer and a length; every buffer the library hands out is owned by
 * the caller and released with vorn_free_bytes exactly once. Arguments belong to the caller and
 * are not kept.
 *
 * Result codes of the newer entry points (vorn_register_identity, vorn_get_public_key,
 * vorn_destroy_identity, vorn_encrypt, vorn_decrypt, vorn_seal_for_user, vorn_open_for_user):
 *   0 success, 1 bad argument, 2 file not found, 3 cryptographic operation failed,
 *   4 identity not found, 5 identity state, 6 integrity, 7 key encapsulation, 8 platform,
 *   9 internal.
 * On failure they store a message that vorn_last_error hands out; on success they leave it.
 * String and byte arguments are checked first (null or invalid UTF-8 gives 1; null bytes are
 * accepted with a length of 0), then the out pointers (null gives 1); nothing is written
 * through an out pointer on failure.
 *
 * The trust entry points and the legacy entry points never store a message; vorn_init stores
 * one only when it fails, since its result is a bare code.
 * The last-error slot is one per process, not one per thread.
 */
#ifndef VORN_CRYPTO_FFI_H
#define VORN_CRYPTO_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* The DLL's exports are listed in its module-definition file; only users of the DLL import. */
#if defined(VORN_BUILDING_LIBRARY) || defined(VORN_STATIC)
#define VORN_API
#else
#define VORN_API __declspec(dllimport)
#endif
#else
#define VORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Strings and the last error ---- */

/* Releases a string from this library; null is ignored. */
VORN_API void vorn_free_string(char* text);

/* Wipes and releases a byte buffer from this library; null is ignored. */
VORN_API void vorn_free_bytes(uint8_t* bytes);

/* Takes the latest stored failure message out of the slot (which becomes empty); "" when
 * there is none. Never null; release it with vorn_free_string. */
VORN_API char* vorn_last_error(void);

/* ---- Identities (one-time ML-KEM-1024 key pairs kept in process memory) ---- */

/* Creates the identity transition_id (the empty text is valid) and writes its public key,
 * 2092 characters of standard Base64, to *out_public_key.
 * 9 when transition_id is already registered, 7 key generation, 8 page locking refused. */
VORN_API int32_t vorn_register_identity(const char* transition_id, char** out_public_key);

/* Writes the Base64 public key of a registered identity to *out_public_key; 4 when absent. */
VORN_API int32_t vorn_get_public_key(const char* transition_id, char** out_public_key);

/* Destroys a registered identity, wiping its secrets; 4 when absent. */
VORN_API int32_t vorn_destroy_identity(const char* transition_id);

/* ---- Files ---- */

/* Encrypts input_path for the holder of recipient_public_key (standard Base64 of 1568
 * bytes) into output_dir as encrypted_<n>.scrt and encrypted_<n>.hyb, writing both paths to
 * *out_scrt_path and *out_hyb_path. A missing output folder is created.
 * 2 input missing, 7 bad key length or encapsulation, 9 key text not Base64. */
VORN_API int32_t vorn_encrypt(const char* recipient_public_key, const char* input_path, const char* output_dir,
                              char** out_scrt_path, char** out_hyb_path);

/* Decrypts a .scrt/.hyb pair with the identity transition_id into output_dir, under the file
 * name the sender recorded, and writes its path to *out_path. Once the header is well-formed
 * the identity is consumed whatever the outcome. On success both inputs are wiped; on
 * failure no plaintext is left behind. */
VORN_API int32_t vorn_decrypt(const char* scrt_path, const char* hyb_path, const char* transition_id,
                              const char* output_dir, char** out_path);

/* ---- Data sealed for the calling user ---- */

/* Seals length bytes of data so that only the calling user opens them again: on Windows with
 * DPAPI, elsewhere with AES-256-GCM under the user's key in $XDG_DATA_HOME/vorn (else
 * ~/.local/share/vorn), made on first use. Writes the blob and its length (elsewhere than on
 * Windows: a 12-byte nonce, the ciphertext and a 16-byte tag) to *out_blob and *out_blob_length.
 * 8 when the key cannot be made or read. */
VORN_API int32_t vorn_seal_for_user(const uint8_t* data, size_t length, uint8_t** out_blob, size_t* out_blob_length);

/* Opens a blob from vorn_seal_for_user and writes the data and its length to *out_data and
 * *out_data_length; the buffer is wiped when vorn_free_bytes releases it. 8 when the key cannot
 * be read or the blob does not open under it (altered, cut short, another user's). */
VORN_API int32_t vorn_open_for_user(const uint8_t* blob, size_t blob_length, uint8_t** out_data,
                                    size_t* out_data_length);

/* ---- Trust anchor (only a failing vorn_init touches the last-error slot) ---- */

/* Probes the hardware key store and computes the device binding id and the attestation
 * report; 0 when all ran, else the result code of the first failure (8 for key protection),
 * whose message (naming a damaged key file, for one) is then in the last-error slot. */
VORN_API int32_t vorn_init(void);

/* "HARDWARE_TRUSTED" or "DEGRADED_MODE". Release with vorn_free_string. */
VORN_API char* vorn_get_trust_mode(void);

/* Whether a hardware-backed key can be created on this machine. */
VORN_API bool vorn_is_hardware_backed(void);

/* 64 lowercase hexadecimal characters naming this device, or "ERROR: " and the message.
 * Release with vorn_free_string. */
VORN_API char* vorn_get_device_binding_id(void);

/* One line: platform, trust mode, "DPAPI=true", "TPM=true|false" and the platform name.
 * Release with vorn_free_string. */
VORN_API char* vorn_get_attestation_report(void);

/* ---- Older entry points: coarse result codes of their own, no stored message ---- */

/* Makes a random version 4 UUID as the transition id and registers it; writes the id and the
 * Base64 public key. The first argument is ignored. 1 null out pointer, 8 creation failed. */
VORN_API int32_t vorn_generate_identity(const char* ignored, char** out_transition_id, char** out_public_key);

/* As vorn_get_public_key; the second argument is ignored. 1 bad id or null out, 4 failure. */
VORN_API int32_t vorn_get_identity_public_key(const char* transition_id, const char* ignored, char** out_public_key);

/* 1 registered, 0 not registered, -1 bad id string. */
VORN_API int32_t vorn_identity_exists(const char* transition_id);

/* As vorn_destroy_identity. 1 bad id string, 4 any failure. */
VORN_API int32_t vorn_destroy_identity_by_transition(const char* transition_id);

/* As vorn_encrypt; the second argument is ignored. 1 bad string, bad Base64 (checked before
 * the other arguments) or null out pointer, 6 any failure of the encryption. */
VORN_API int32_t vorn_encrypt_file(const char* recipient_public_key, const char* ignored, const char* input_path,
                                   const char* output_dir, char** out_scrt_path, char** out_hyb_path);

/* As vorn_encrypt_file with the ignored argument fourth. */
VORN_API int32_t vorn_encrypt_with_identity(const char* recipient_public_key, const char* input_path,
                                            const char* output_dir, const char* ignored, char** out_scrt_path,
                                            char** out_hyb_path);

/* As vorn_decrypt with the identity first. 1 bad string or null out, 6 any failure. */
VORN_API int32_t vorn_decrypt_file(const char* transition_id, const char* scrt_path, const char* hyb_path,
                                   const char* output_dir, char** out_path);

/* As vorn_decrypt_file with an ignored fifth argument. */
VORN_API int32_t vorn_decrypt_with_identity(const char* transition_id, const char* scrt_path, const char* hyb_path,
                                            const char* output_dir, const char* ignored, char** out_path);

#ifdef __cplusplus
}
#endif

#endif /* VORN_CRYPTO_FFI_H */
