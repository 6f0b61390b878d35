/*
 * Seals a secret key under a password and opens it again. A 32-byte key is derived from the
 * password with HKDF-SHA512 over a random salt and the context label. AES-256-GCM then encrypts
 * the secret under a random nonce. Salt and nonce are stored in front of the ciphertext so
 * unsealing can rebuild the same key. Derived keys are wiped as soon as the cipher has run, and an
 * opened secret comes back in a page-locked buffer.
 */
#include "vault/vault.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string_view>

#include "platform/random.h"

namespace vorn {
namespace {

// Used nowhere else, so a vault key can never be confused with another key of the library.
constexpr std::string_view kVaultContextLabel = "vorn-vault-key-1";
static_assert(kVaultContextLabel.size() == 16);

constexpr std::size_t kTagLength = 16;

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{}|;:,.<>?/~";
constexpr std::string_view kAll =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{}|;:,.<>?/~";
// 26 + 26 + 10 + 28 = 90, so kAll holds exactly the four classes.
static_assert(kSymbols.size() == 28 && kAll.size() == 90);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// out must have room for in.size() bytes. tag is written when encrypting and read when decrypting.
bool aes_gcm(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher and direction are chosen first so that the nonce length can be set before the key
  // and nonce are loaded. The -1 keeps the direction already chosen.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) return false;
  int len = 0;
  // This step is skipped for empty input, whose data pointer may be null. GCM writes as many bytes
  // as it reads, so len equals in.size().
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  // The expected tag must be set before the final step, which fails on a mismatch. Tampered data
  // or a wrong password therefore yields false.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1) return false;
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &final_len) != 1) return false;
  // The tag exists only after the final step.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1) return false;
  return true;
}

// Only fails when OpenSSL's HKDF is unavailable; sealing and unsealing then fail closed
// instead of using a key of zeros.
bool hkdf_vault_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    std::span<std::uint8_t> key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA512"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kVaultContextLabel.data()),
                                        kVaultContextLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  // If fetching HKDF or creating its context failed, ctx is null and ok stays false.
  bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok;
}

}  // namespace

// Uses the same derivation as sealing, so the password and a blob's salt reproduce the key that
// sealed it.
std::array<std::uint8_t, kVaultKeyLength> derive_vault_key(std::span<const std::uint8_t> password,
                                                           std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, kVaultKeyLength> key{};
  if (!hkdf_vault_key(password, salt, key)) key.fill(0);
  return key;
}

Result<SecretBytes> generate_vault_password() {
  SecretBytes password(kVaultPasswordLength);
  // Each draw takes a fresh 64-bit random value and reduces it modulo the range size, giving an
  // index below modulus.
  auto draw = [](std::size_t modulus) -> Result<std::size_t> {
    VORN_TRY_ASSIGN(std::uint64_t value, random_u64());
    return static_cast<std::size_t>(value % modulus);
  };
  std::uint8_t* p = password.data();
  const std::string_view classes[] = {kUpper, kLower, kDigits, kSymbols};
  // The first four characters take one from each class, which guarantees that every class appears.
  for (std::size_t i = 0; i < 4; ++i) {
    VORN_TRY_ASSIGN(std::size_t index, draw(classes[i].size()));
    p[i] = static_cast<std::uint8_t>(classes[i][index]);
  }
  for (std::size_t i = 4; i < kVaultPasswordLength; ++i) {
    VORN_TRY_ASSIGN(std::size_t index, draw(kAll.size()));
    p[i] = static_cast<std::uint8_t>(kAll[index]);
  }
  // Fisher-Yates shuffle: i runs from 29 down to 1 and swaps with a j in 0..i, so the guaranteed
  // characters do not stay in the first four places. The unsigned loop ends because the test fails
  // once i reaches 0.
  for (std::size_t i = kVaultPasswordLength - 1; i >= 1; --i) {
    VORN_TRY_ASSIGN(std::size_t j, draw(i + 1));
    std::swap(p[i], p[j]);
  }
  return password;
}

Result<std::vector<std::uint8_t>> seal_secret_key(std::span<const std::uint8_t> secret_key,
                                                  std::span<const std::uint8_t> password) {
  // Layout is 16 bytes of salt, 12 of nonce, ciphertext as long as the secret, then a 16-byte tag.
  // A 32-byte secret gives 28 + 32 + 16 = 76 bytes.
  std::vector<std::uint8_t> blob(kSealedBlobHeaderLength + secret_key.size() + kTagLength);
  // salt and nonce are views into the blob, so filling them writes the header in place.
  std::span<std::uint8_t> salt(blob.data(), kVaultSaltLength);
  std::span<std::uint8_t> nonce(blob.data() + kVaultSaltLength, kVaultNonceLength);
  VORN_TRY(fill_random(salt));
  VORN_TRY(fill_random(nonce));
  std::array<std::uint8_t, kVaultKeyLength> key{};
  std::uint8_t* ciphertext = blob.data() + kSealedBlobHeaderLength;
  bool sealed = hkdf_vault_key(password, salt, key) &&
                aes_gcm(true, key, nonce, secret_key, ciphertext, ciphertext + secret_key.size());
  // The derived key is wiped whether or not sealing worked.
  secure_zero(key.data(), key.size());
  if (!sealed) {
    // Any partial output is wiped before the error is returned.
    secure_zero(blob.data(), blob.size());
    return CryptoError::AesGcmEncrypt();
  }
  return blob;
}

Result<LockedSecret> unseal_secret_key(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> password) {
  // A blob too short for salt and nonce is a format error. A header without a whole tag after it
  // is reported as a decryption failure instead.
  if (blob.size() < kSealedBlobHeaderLength) return CryptoError::MalformedFile("encrypted key blob too small");
  auto salt = blob.subspan(0, kVaultSaltLength);
  auto nonce = blob.subspan(kVaultSaltLength, kVaultNonceLength);
  auto ciphertext = blob.subspan(kSealedBlobHeaderLength);
  if (ciphertext.size() < kTagLength) return CryptoError::AesGcmDecrypt();
  // A 76-byte blob leaves 48 bytes of ciphertext and tag, so 32 bytes of plaintext.
  std::size_t plain_length = ciphertext.size() - kTagLength;
  SecretBytes secret_key(plain_length);
  std::array<std::uint8_t, kTagLength> tag{};
  // The tag is copied into its own array because the cipher takes a mutable tag pointer.
  std::copy(ciphertext.end() - kTagLength, ciphertext.end(), tag.begin());
  std::array<std::uint8_t, kVaultKeyLength> key{};
  bool opened = hkdf_vault_key(password, salt, key) &&
                aes_gcm(false, key, nonce, ciphertext.first(plain_length), secret_key.data(), tag.data());
  secure_zero(key.data(), key.size());
  // On failure, secret_key's destructor wipes any plaintext already written.
  if (!opened) return CryptoError::AesGcmDecrypt();
  return LockedSecret::lock(std::move(secret_key));
}

}  // namespace vorn
