// The two files of one encryption: the `.scrt` record stream and the `.hyb` header, with the
// primitives that the writer (encrypt_file) and the reader (decrypt_file) share.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hybrid/file_io.h"
#include "error/result.h"
#include "vault/secret.h"

namespace vorn {

inline constexpr std::size_t CHUNK_SIZE = 4194304;
inline constexpr std::size_t MAX_METADATA_LEN = 4096;
inline constexpr std::size_t AES_GCM_TAG_LEN = 16;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t FILE_KEY_LEN = 32;
inline constexpr std::size_t KEM_CIPHERTEXT_LEN = 1568;
inline constexpr std::size_t KEM_SHARED_SECRET_LEN = 32;
inline constexpr std::size_t SHA512_LEN = 64;

inline constexpr std::uint32_t MIN_RECORD_CT_LEN = AES_GCM_TAG_LEN;
inline constexpr std::uint32_t MAX_RECORD_CT_LEN = CHUNK_SIZE + AES_GCM_TAG_LEN;
inline constexpr std::uint16_t MIN_KEM_CT_LEN = 16;
inline constexpr std::uint16_t MAX_KEM_CT_LEN = 2048;
inline constexpr std::uint32_t MIN_WRAPPED_LEN = 48;
inline constexpr std::uint32_t MAX_WRAPPED_LEN = FILE_KEY_LEN + MAX_METADATA_LEN + AES_GCM_TAG_LEN;
inline constexpr std::size_t MIN_PAYLOAD_LEN = FILE_KEY_LEN + 1;

inline constexpr std::string_view HYB_MAGIC = "VORNHYB1";
inline constexpr std::uint16_t HYB_VERSION = 1;
inline constexpr std::size_t HYB_FIXED_LEN = 8 + 2 + NONCE_LEN + 2 + KEM_CIPHERTEXT_LEN + NONCE_LEN + 4;

using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using Sha512Digest = std::array<std::uint8_t, SHA512_LEN>;

Result<Nonce> random_nonce();
Nonce chunk_nonce(const Nonce& base, std::uint32_t counter);
Result<SecretBytes> derive_wrap_key(std::span<const std::uint8_t> shared_secret);

Result<std::vector<std::uint8_t>> aes_gcm_encrypt(std::span<const std::uint8_t> key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> plaintext);
Result<SecretBytes> aes_gcm_decrypt(std::span<const std::uint8_t> key, const Nonce& nonce,
                                    std::span<const std::uint8_t> ciphertext);

struct HybHeader {
  Nonce base_nonce{};
  std::vector<std::uint8_t> kem_ciphertext;
  Nonce wrap_nonce{};
  std::vector<std::uint8_t> wrapped_payload;
};

Result<void> write_hyb_header(File& file, const Nonce& base_nonce, std::span<const std::uint8_t> kem_ciphertext,
                              const Nonce& wrap_nonce, std::span<const std::uint8_t> wrapped_payload);
Result<HybHeader> read_hyb_header(File& file);

struct FileMetadata {
  std::string filename;
  std::uint64_t file_size = 0;
  std::uint16_t version = 1;
  std::string scrt_hash_hex;
};

Result<std::string> metadata_to_json(const FileMetadata& metadata);
Result<FileMetadata> metadata_from_json(std::string_view json);

struct UnwrappedPayload {
  SecretBytes file_key;
  FileMetadata metadata;
};
// Splits an authenticated payload into the file key and the metadata that follows it.
Result<UnwrappedPayload> split_payload(std::span<const std::uint8_t> payload);

// One AES-256-GCM context per stream: keyed once, with only the nonce changed per record, and
// fed in pieces so that each piece is hashed while it is still in cache.
class GcmContext {
 public:
  GcmContext();
  ~GcmContext();
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  bool begin_encrypt(std::span<const std::uint8_t> key, const Nonce& nonce);
  bool begin_decrypt(std::span<const std::uint8_t> key, const Nonce& nonce);
  bool update(const std::uint8_t* in, std::size_t len, std::uint8_t* out);
  bool finish_encrypt(std::uint8_t* tag_out);
  bool finish_decrypt(const std::uint8_t* tag);

 private:
  EVP_CIPHER_CTX* ctx_;
  bool keyed_ = false;
};

class Sha512Stream {
 public:
  Sha512Stream();
  ~Sha512Stream();
  Sha512Stream(const Sha512Stream&) = delete;
  Sha512Stream& operator=(const Sha512Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Sha512Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

// ChunkStreamState of a writer: owns the open `.scrt` file, the running digest, the file key,
// the base nonce and the record counter.
class ScrtWriter {
 public:
  ScrtWriter(File file, std::span<const std::uint8_t> file_key, const Nonce& base_nonce);
  ~ScrtWriter();
  ScrtWriter(const ScrtWriter&) = delete;
  ScrtWriter& operator=(const ScrtWriter&) = delete;

  // Writes the next record for a slice of len bytes (1 to CHUNK_SIZE), which fill provides in
  // consecutive pieces: fill(destination, n) must put the next n bytes of the slice there.
  Result<void> write_record(std::size_t len, const std::function<Result<void>(std::uint8_t*, std::size_t)>& fill);
  Result<void> write_record(std::span<const std::uint8_t> slice);
  // Ends the stream: closes the file and wipes the key material.
  Sha512Digest finish();

 private:
  File file_;
  SecretBytes key_;
  Nonce base_nonce_;
  std::uint32_t counter_ = 0;
  Sha512Stream digest_;
  GcmContext gcm_;
  std::vector<std::uint8_t> record_;
  SecretBytes plain_;
};

// ChunkStreamState of a reader.
class ScrtReader {
 public:
  ScrtReader(File file, std::span<const std::uint8_t> file_key, const Nonce& base_nonce);
  ~ScrtReader();
  ScrtReader(const ScrtReader&) = delete;
  ScrtReader& operator=(const ScrtReader&) = delete;

  // Decrypts the next record, handing its plaintext to sink in consecutive pieces (each wiped
  // once sink returns), and gives the record's plaintext length, or nothing at the end of the
  // stream. A piece reaches sink before the record's tag has been checked: the caller keeps
  // what it receives out of sight until the whole stream has verified, and stops at the first
  // failure (a debug build aborts on a call after one).
  Result<std::optional<std::size_t>> next_record(
      const std::function<Result<void>(std::span<const std::uint8_t>)>& sink);
  Sha512Digest finish();

 private:
  Result<std::optional<std::size_t>> read_record(
      const std::function<Result<void>(std::span<const std::uint8_t>)>& sink);

  bool failed_ = false;
  File file_;
  SecretBytes key_;
  Nonce base_nonce_;
  std::uint32_t counter_ = 0;
  Sha512Stream digest_;
  GcmContext gcm_;
  std::vector<std::uint8_t> record_;
  SecretBytes plain_;
};

}  // namespace vorn
