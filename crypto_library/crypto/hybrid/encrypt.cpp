/*
 * Encrypts one file for the holder of an ML-KEM-1024 public key, producing a `.scrt` body and a
 * `.hyb` header that share a random stem. encrypt_file checks the name to record, then streams the
 * input in records of at most CHUNK_SIZE through ScrtWriter under a random file key and base
 * nonce, keeping the digest that `finish` returns. Only then does it encapsulate to the public
 * key, derive a wrap key from the shared secret and AES-GCM-seal the file key followed by the
 * metadata JSON. The `.hyb` gets the base nonce, KEM ciphertext, wrap nonce and sealed payload.
 * vorn_encrypt decodes the base64 key from C strings and returns both paths.
 */
#include <oqs/oqs.h>
#include <vorn_crypto_ffi.h>

#include "crypto/hybrid/file_crypto.h"
#include "crypto/hybrid/hybrid_format.h"
#include "ffi/frame.h"
#include "platform/file_system.h"
#include "platform/random.h"
#include "util/encoding.h"
#include "util/path.h"

namespace vorn {

namespace {

// Checked together with OQS's own length in encapsulate, so a key of any other length fails before
// encapsulation is attempted.
constexpr std::size_t ML_KEM_1024_PUBLIC_KEY_LEN = 1568;

// The name recorded for the receiver: the input path's final component, read by the same
// component rules as the names that arrive from other machines.
std::string metadata_filename(const std::string& input_path) {
  // An empty path, or one whose last component is not a normal name, records "unknown", as does a
  // name that is not valid UTF-8.
  auto components = windows_path_components(input_path);
  if (components.empty() || components.back().kind != PathComponent::Kind::Normal) return "unknown";
  const std::string& name = components.back().text;
  if (!is_valid_utf8(name)) return "unknown";
  return name;
}

struct KemHandle {
  OQS_KEM* kem = nullptr;
  ~KemHandle() { OQS_KEM_free(kem); }
};

struct Encapsulation {
  std::vector<std::uint8_t> ciphertext;
  SecretBytes shared_secret;
};

Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key) {
  OQS_init();
  KemHandle handle{OQS_KEM_new(OQS_KEM_alg_ml_kem_1024)};
  if (handle.kem == nullptr) return CryptoError::Kem("algorithm not available: ML-KEM-1024 is not enabled");
  if (public_key.size() != ML_KEM_1024_PUBLIC_KEY_LEN || handle.kem->length_public_key != public_key.size())
    return CryptoError::Kem("invalid public key length");
  Encapsulation out;
  out.ciphertext.resize(handle.kem->length_ciphertext);
  out.shared_secret = SecretBytes(handle.kem->length_shared_secret);
  if (OQS_KEM_encaps(handle.kem, out.ciphertext.data(), out.shared_secret.data(), public_key.data()) != OQS_SUCCESS)
    return CryptoError::Kem("encapsulation failed: OQS_KEM_encaps returned an error");
  // Checked against the fixed header field length, so write_hyb_header always gets a ciphertext of
  // the size the receiver reads back.
  if (out.ciphertext.size() != KEM_CIPHERTEXT_LEN)
    return CryptoError::Kem("unexpected ciphertext length from ML-KEM-1024");
  return out;
}

Result<std::uint64_t> stat_size(const std::string& path) {
  std::optional<platform::FileStatus> status = platform::file_status(path);
  if (!status) return CryptoError::Io(IoError::last_os_error());
  return status->size;
}

}  // namespace

Result<EncryptedPaths> encrypt_file(std::span<const std::uint8_t> public_key, const std::string& input_path,
                                    const std::string& output_folder) {
  if (!path_exists(input_path)) return CryptoError::Io(IoError::not_found("input file not found: " + input_path));
  // The receiver accepts the recorded name only as one plain name. A name it would refuse
  // (such as "C:notes.txt", one legal name here) is refused now, with the receiver's own
  // error, before anything is written or sent, rather than after the identity is spent.
  const std::string recorded_name = metadata_filename(input_path);
  VORN_TRY(plain_file_name(recorded_name));

  VORN_TRY_ASSIGN(std::uint64_t n, random_u64());
  // Both files share this stem, so the `.scrt` and `.hyb` of one run pair up by name.
  std::string stem = "encrypted_" + std::to_string(n);
  EncryptedPaths paths;
  VORN_TRY_ASSIGN(paths.scrt, resolve_output_path(output_folder, stem + ".scrt"));
  VORN_TRY_ASSIGN(paths.hyb, resolve_output_path(output_folder, stem + ".hyb"));

  // The size in the metadata comes from the path before the file is opened; the record loop below
  // is driven by the opened file's own size.
  VORN_TRY_ASSIGN(std::uint64_t announced_size, stat_size(input_path));
  SecretBytes file_key(FILE_KEY_LEN);
  VORN_TRY(fill_random(file_key.span()));
  VORN_TRY_ASSIGN(Nonce base_nonce, random_nonce());
  FileMetadata metadata;
  metadata.filename = recorded_name;
  metadata.file_size = announced_size;
  metadata.version = 1;

  {
    VORN_TRY_ASSIGN(File input, open_for_read(input_path));
    VORN_TRY_ASSIGN(std::uint64_t remaining, input.size());
    VORN_TRY_ASSIGN(File scrt_file, create_or_truncate(paths.scrt));
    ScrtWriter writer(std::move(scrt_file), file_key.span(), base_nonce);
    auto read_input = [&](std::uint8_t* dst, std::size_t n) { return input.read_exact(dst, n); };
    while (remaining > 0) {
      // With 4 MiB chunks, a 10 MiB input gives records of 4, 4 and 2 MiB; an empty input writes
      // no record and goes straight to finish.
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, CHUNK_SIZE));
      VORN_TRY(writer.write_record(len, read_input));
      remaining -= len;
    }
    Sha512Digest digest = writer.finish();
    metadata.scrt_hash_hex = hex_encode(digest);
  }

  // The sealed payload carries the body's digest, so the key exchange and wrapping come after the
  // whole `.scrt` is written.
  VORN_TRY_ASSIGN(Encapsulation kem, encapsulate(public_key));
  VORN_TRY_ASSIGN(SecretBytes wrap_key, derive_wrap_key(kem.shared_secret.span()));
  kem.shared_secret.reset();
  VORN_TRY_ASSIGN(std::string json, metadata_to_json(metadata));

  // Layout the receiver splits again: FILE_KEY_LEN bytes of file key, then the JSON metadata.
  SecretBytes payload(FILE_KEY_LEN + json.size());
  std::copy(file_key.data(), file_key.data() + FILE_KEY_LEN, payload.data());
  std::copy(json.begin(), json.end(), payload.data() + FILE_KEY_LEN);
  file_key.reset();
  VORN_TRY_ASSIGN(Nonce wrap_nonce, random_nonce());
  auto wrapped = aes_gcm_encrypt(wrap_key.span(), wrap_nonce, payload.span());
  wrap_key.reset();
  payload.reset();
  // Checked only after the wrap key and payload are wiped, so those secrets are cleared on the
  // failure path as well.
  if (!wrapped) return std::move(wrapped).error();

  VORN_TRY_ASSIGN(File hyb_file, create_or_truncate(paths.hyb));
  VORN_TRY(write_hyb_header(hyb_file, base_nonce, kem.ciphertext, wrap_nonce, *wrapped));
  hyb_file.close();
  return paths;
}

}  // namespace vorn

extern "C" VORN_API int32_t vorn_encrypt(const char* recipient_public_key, const char* input_path,
                                         const char* output_dir, char** out_scrt_path, char** out_hyb_path) {
  return vorn::run_entry_point([&]() -> vorn::Result<void> {
    VORN_TRY_ASSIGN(std::string key_text, vorn::read_c_string_arg(recipient_public_key));
    VORN_TRY_ASSIGN(std::string input, vorn::read_c_string_arg(input_path));
    VORN_TRY_ASSIGN(std::string folder, vorn::read_c_string_arg(output_dir));
    VORN_TRY(vorn::check_out_pointers({out_scrt_path, out_hyb_path}));
    // The decoded key's length is checked only inside encapsulate.
    VORN_TRY_ASSIGN(std::vector<std::uint8_t> public_key, vorn::base64_decode(key_text));
    VORN_TRY_ASSIGN(vorn::EncryptedPaths paths, vorn::encrypt_file(public_key, input, folder));
    *out_scrt_path = vorn::to_c_string(paths.scrt);
    *out_hyb_path = vorn::to_c_string(paths.hyb);
    return {};
  });
}
