#include <openssl/crypto.h>
#include <oqs/oqs.h>
#include <sys/stat.h>
#include <vorn_crypto_ffi.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "crypto/hybrid/file_crypto.h"
#include "crypto/hybrid/hybrid_format.h"
#include "ffi/frame.h"
#include "identity_registry/identity_registry.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/path.h"
#include "util/unicode.h"
#include "vault/vault.h"

namespace vorn {

namespace {

struct KemHandle {
  OQS_KEM* kem = nullptr;
  ~KemHandle() { OQS_KEM_free(kem); }
};

// The secret key stays page-locked until the caller drops it right after this returns.
Result<SecretBytes> decapsulate(const LockedSecret& secret_key, std::span<const std::uint8_t> kem_ciphertext) {
  OQS_init();
  KemHandle handle{OQS_KEM_new(OQS_KEM_alg_ml_kem_1024)};
  if (handle.kem == nullptr) return CryptoError::Kem("algorithm not available: ML-KEM-1024 is not enabled");
  if (secret_key.bytes.size() != kMlKemSecretKeyLength || handle.kem->length_secret_key != secret_key.bytes.size())
    return CryptoError::Kem("invalid secret key length");
  if (kem_ciphertext.size() != KEM_CIPHERTEXT_LEN || handle.kem->length_ciphertext != kem_ciphertext.size())
    return CryptoError::Kem("invalid ciphertext length");
  SecretBytes shared_secret(handle.kem->length_shared_secret);
  if (OQS_KEM_decaps(handle.kem, shared_secret.data(), kem_ciphertext.data(), secret_key.bytes.data()) != OQS_SUCCESS)
    return CryptoError::Kem("decapsulation failed: OQS_KEM_decaps returned an error");
  return shared_secret;
}

// Everything up to the file key and the sender's metadata; the identity is consumed here.
Result<UnwrappedPayload> open_header(const std::string& transition_id, const HybHeader& header) {
  VORN_TRY_ASSIGN(std::unique_ptr<IdentityEntry> entry, take_identity(transition_id));
  SecretBytes shared_secret;
  {
    VORN_TRY_ASSIGN(LockedSecret secret_key, unseal_secret_key(entry->sealed_secret_key(), entry->vault_password()));
    VORN_TRY_ASSIGN(shared_secret, decapsulate(secret_key, header.kem_ciphertext));
  }
  VORN_TRY_ASSIGN(SecretBytes wrap_key, derive_wrap_key(shared_secret.span()));
  auto payload = aes_gcm_decrypt(wrap_key.span(), header.wrap_nonce, header.wrapped_payload);
  wrap_key.reset();
  if (!payload) return std::move(payload).error();
  auto unwrapped = split_payload(payload->span());
  payload->reset();
  shared_secret.reset();
  return unwrapped;
}

// The identity of a file-system entry, to tell whether a path still names the file it did.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool valid = false;
};

FileId file_id(const std::string& path) {
  std::optional<platform::FileStatus> status = platform::file_status(path);
  if (!status) return {};
  return {status->volume, status->index, true};
}

bool same_file(const FileId& a, const FileId& b) { return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino; }

// Plaintext is written to a file without a name in the target's folder where the file system
// allows it, and under a fresh hidden name beside the target elsewhere. It takes a free name
// only once its digest has verified, so a failed attempt never leaves plaintext under a
// visible name, and a killed one leaves nothing at all (or, on the fallback route, only the
// hidden file).
class StagedOutput {
 public:
  ~StagedOutput() { discard(); }

  Result<void> create(const std::string& folder) {
    folder_ = folder;
    if (std::optional<File> unnamed = create_unnamed_private(folder)) {
      file_ = std::move(*unnamed);
      unnamed_ = true;
      return {};
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      VORN_TRY_ASSIGN(std::string path, hidden_name());
      auto created = create_exclusive_private(path);
      if (created) {
        path_ = std::move(path);
        file_ = std::move(*created);
        return {};
      }
      if (!name_taken(created.error())) return std::move(created).error();
    }
    return CryptoError::Io(IoError::from_os(EEXIST));
  }

  File& file() { return file_; }

  // Names the verified plaintext `name_for(0)`, or the first of `name_for(1)`, `name_for(2)`,
  // ... that no entry has taken (none from `name_for`: taken too), and gives the path it got. An
  // existing file is never replaced: the name comes from the sender, and whatever already has
  // it stays as it is.
  Result<std::string> commit(const std::function<Result<std::optional<std::string>>(unsigned)>& name_for) {
    if (unnamed_) {
      for (unsigned n = 0; n < kFreeNameAttempts; ++n) {
        VORN_TRY_ASSIGN(std::optional<std::string> target, name_for(n));
        if (!target) continue;
        auto linked = link_unnamed(file_, *target);
        if (linked) {
          unnamed_ = false;
          file_.close();
          return std::move(*target);
        }
        if (!name_taken(linked.error())) return std::move(linked).error();
      }
      return CryptoError::Io(IoError::from_os(EEXIST));
    }
    file_.close();
    for (unsigned n = 0; n < kFreeNameAttempts; ++n) {
      VORN_TRY_ASSIGN(std::optional<std::string> target, name_for(n));
      if (!target) continue;
      const platform::Publish published = platform::publish_staged_file(path_, *target);
      if (published.outcome == platform::Publish::Outcome::Published) {
        path_.clear();
        return std::move(*target);
      }
      if (published.outcome == platform::Publish::Outcome::Failed)
        return CryptoError::Io(IoError::from_os(published.error));
    }
    return CryptoError::Io(IoError::from_os(EEXIST));
  }

  void discard() {
    if (unnamed_) {
      unnamed_ = false;
      // Nothing can reach the file once it is closed, but its blocks keep the plaintext.
      if (auto size = file_.size()) overwrite_with_zeros(file_.fd(), *size);
      file_.close();
    }
    if (path_.empty()) return;
    file_.close();
    (void)secure_delete(path_);
    path_.clear();
  }

 private:
  static constexpr int kNameAttempts = 16;
  static constexpr unsigned kFreeNameAttempts = 10000;

  static bool name_taken(const CryptoError& error) {
    const IoError* io = error.io_error();
    return io && io->os_code() == EEXIST;
  }

  Result<std::string> hidden_name() const {
    std::uint8_t tag[8];
    VORN_TRY(fill_random(tag));
    return resolve_output_path(folder_, ".vorn-" + hex_encode(tag) + ".part");
  }

  std::string folder_;
  std::string path_;  // the hidden name, while the file has one
  bool unnamed_ = false;
  File file_;
};

// The canonical keys of the names in `folder`; what cannot be listed counts as not there (the
// file system still refuses a name that is taken).
std::set<std::u32string> names_in(const std::string& folder) {
  std::set<std::u32string> keys;
  std::error_code error;
  const std::filesystem::path path(std::u8string(folder.begin(), folder.end()));
  for (std::filesystem::directory_iterator it(path.empty() ? std::filesystem::path(".") : path, error), end;
       !error && it != end; it.increment(error)) {
    const std::u8string name = it->path().filename().u8string();
    keys.insert(canonical_key(std::string(name.begin(), name.end())));
  }
  return keys;
}

// Whether the recorded digest matches, looking at every byte whatever the earlier ones gave.
Result<bool> digest_matches(const std::string& scrt_hash_hex, const Sha512Digest& digest) {
  VORN_TRY_ASSIGN(std::vector<std::uint8_t> expected, hex_decode(scrt_hash_hex));
  if (expected.size() != SHA512_LEN) return CryptoError::MalformedFile("invalid hash length");
  return CRYPTO_memcmp(expected.data(), digest.data(), SHA512_LEN) == 0;
}

}  // namespace

Result<void> decrypt_stream(File scrt_file, SecretBytes file_key, const Nonce& base_nonce,
                            const std::string& scrt_hash_hex,
                            const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) {
  ScrtReader reader(std::move(scrt_file), file_key.span(), base_nonce);
  file_key.reset();
  for (;;) {
    VORN_TRY_ASSIGN(std::optional<std::size_t> len, reader.next_record(sink));
    if (!len) break;
  }
  Sha512Digest digest = reader.finish();
  VORN_TRY_ASSIGN(bool verified, digest_matches(scrt_hash_hex, digest));
  if (!verified) return CryptoError::ScrtHashMismatch();
  return {};
}

Result<std::string> decrypt_file(const std::string& transition_id, const std::string& scrt_path,
                                 const std::string& hyb_path, const std::string& output_folder) {
  if (!path_exists(scrt_path)) return CryptoError::Io(IoError::not_found(".scrt file not found: " + scrt_path));
  if (!path_exists(hyb_path)) return CryptoError::Io(IoError::not_found(".hyb file not found: " + hyb_path));

  HybHeader header;
  {
    VORN_TRY_ASSIGN(File hyb_file, open_for_read(hyb_path));
    VORN_TRY(hyb_file.size());
    VORN_TRY_ASSIGN(header, read_hyb_header(hyb_file));
  }
  FileId hyb_id = file_id(hyb_path);

  VORN_TRY_ASSIGN(UnwrappedPayload unwrapped, open_header(transition_id, header));
  VORN_TRY_ASSIGN(std::string output_path, resolve_output_path(output_folder, unwrapped.metadata.filename));
  VORN_TRY_ASSIGN(std::string plain_name, plain_file_name(unwrapped.metadata.filename));
  const std::string saved_name = download_file_name(plain_name);
  const std::u8string parent =
      std::filesystem::path(std::u8string(output_path.begin(), output_path.end())).parent_path().u8string();
  const std::string folder(parent.begin(), parent.end());
  // A name longer than the file system takes would fail only once the whole file is written.
  const std::size_t max_name = max_file_name_length(folder);
  const std::set<std::u32string> equivalents = names_in(folder);
  auto name_for = [&](unsigned n) -> Result<std::optional<std::string>> {
    const std::string candidate = numbered_file_name(saved_name, n, max_name);
    // The same name spelt with its accents composed otherwise is another name to the file
    // system but not to the person, who would see two files of one name.
    if (equivalents.contains(canonical_key(candidate))) return std::optional<std::string>();
    VORN_TRY_ASSIGN(std::string path, resolve_output_path(output_folder, candidate));
    return std::optional<std::string>(std::move(path));
  };

  // The file system would stop reading the name at a NUL and create a different file than the
  // one reported; no platform accepts such a name.
  if (output_path.find('\0') != std::string::npos)
    return CryptoError::Io(IoError::other("file name contained an unexpected NUL byte"));
  StagedOutput staged;
  VORN_TRY(staged.create(folder));
  VORN_TRY_ASSIGN(File scrt_file, open_for_read(scrt_path));
  FileId scrt_id = file_id(scrt_path);
  auto write_plaintext = [&](std::span<const std::uint8_t> piece) {
    return staged.file().write_all(piece.data(), piece.size());
  };
  VORN_TRY(decrypt_stream(std::move(scrt_file), std::move(unwrapped.file_key), header.base_nonce,
                          unwrapped.metadata.scrt_hash_hex, write_plaintext));
  VORN_TRY_ASSIGN(output_path, staged.commit(name_for));

  // The inputs are wiped by what they were when read: a path that no longer names them is left.
  if (same_file(file_id(scrt_path), scrt_id)) (void)secure_delete(scrt_path);
  if (same_file(file_id(hyb_path), hyb_id)) (void)secure_delete(hyb_path);
  return output_path;
}

}  // namespace vorn

extern "C" VORN_API int32_t vorn_decrypt(const char* scrt_path, const char* hyb_path, const char* transition_id,
                                         const char* output_dir, char** out_path) {
  return vorn::run_entry_point([&]() -> vorn::Result<void> {
    VORN_TRY_ASSIGN(std::string scrt, vorn::read_c_string_arg(scrt_path));
    VORN_TRY_ASSIGN(std::string hyb, vorn::read_c_string_arg(hyb_path));
    VORN_TRY_ASSIGN(std::string id, vorn::read_c_string_arg(transition_id));
    VORN_TRY_ASSIGN(std::string folder, vorn::read_c_string_arg(output_dir));
    VORN_TRY(vorn::check_out_pointers({out_path}));
    VORN_TRY_ASSIGN(std::string plaintext_path, vorn::decrypt_file(id, scrt, hyb, folder));
    *out_path = vorn::to_c_string(plaintext_path);
    return {};
  });
}
