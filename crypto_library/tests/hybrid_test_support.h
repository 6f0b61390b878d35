/*
 * Support code shared by the hybrid tests. TempDir gives each test its own folder and removes it
 * afterwards, and the byte helpers fill, write and read files. The wrappers call the C entry
 * points, copy each returned string, release it with vorn_free_string, and read the last-error
 * text only when a call fails. Identity registers an id for the life of a test. craft assembles a
 * .scrt/.hyb pair from the library's own writer, KEM and wrapping steps, so tests can control each
 * part. The get/put helpers read and patch little-endian fields in raw header bytes.
 */
#pragma once

#include <oqs/oqs.h>
#include <vorn_crypto_ffi.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/hybrid/hybrid_format.h"
#include "portable.h"
#include "util/encoding.h"

namespace vorn::hybrid_testing {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  // Each instance gets a fresh folder whose name starts with "vorn-hybrid".
  TempDir() : path_(testing::make_temp_folder("vorn-hybrid")) {}
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing. A folder that cannot be removed
    // is left in place.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are deleted so that only one object ever removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return testing::utf8_of(path_); }
  // UTF-8, with the separators the library writes, so its paths compare equal on every platform.
  std::string operator/(const std::string& name) const {
    return testing::utf8_of((path_ / testing::fs_path(name)).make_preferred());
  }

 private:
  std::filesystem::path path_;
};

// A fixed seed makes the bytes the same on every run; each byte is the low 8 bits of one generator
// output. craft uses seed 7 for its file key, so that key differs from the default pattern.
inline Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes out(size);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(testing::fs_path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(testing::fs_path(path), std::ios::binary);
  // Reads raw bytes to end of file. A missing file gives an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Names of the entries in a folder, to check that a failed call left nothing behind.
inline std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing folder yields an empty set instead of throwing.
  for (auto& e : std::filesystem::directory_iterator(testing::fs_path(folder), ec))
    names.insert(testing::utf8_of(e.path().filename()));
  return names;
}

inline std::string last_error() {
  char* text = vorn_last_error();
  std::string out = text;
  vorn_free_string(text);
  return out;
}

// A null pointer, as left by a failed call, gives an empty string.
inline std::string take_string(char* text) {
  std::string out = text ? text : "";
  vorn_free_string(text);
  return out;
}

// A registered identity, destroyed when the test is done with it (if it still exists).
class Identity {
 public:
  explicit Identity(std::string id) : id_(std::move(id)) {
    char* key = nullptr;
    // The result code is stored instead of asserted, so a test can check a failed registration.
    // public_key_ is then empty.
    code_ = vorn_register_identity(id_.c_str(), &key);
    public_key_ = take_string(key);
  }
  ~Identity() {
    // Destroying fails when the test has already consumed or destroyed the identity. The failure
    // text is read and discarded.
    if (vorn_destroy_identity(id_.c_str()) != 0) (void)last_error();
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& id() const { return id_; }
  const std::string& public_key() const { return public_key_; }
  int code() const { return code_; }
  // Requires a successful registration, because the key text must decode as base64.
  Bytes public_key_bytes() const { return base64_decode(public_key_).value(); }
  // Asks for the public key and discards it. Any failure text is read, and the result reports only
  // whether the id is present.
  bool registered() const {
    char* key = nullptr;
    int code = vorn_get_public_key(id_.c_str(), &key);
    vorn_free_string(key);
    if (code != 0) (void)last_error();
    return code == 0;
  }

 private:
  std::string id_;
  std::string public_key_;
  int code_ = -1;
};

struct CallResult {
  int code = -1;
  std::string error;  // the last-error text after a failure
};

struct EncryptResult : CallResult {
  std::string scrt, hyb;
};

inline EncryptResult encrypt(const std::string& key_text, const std::string& input, const std::string& folder) {
  EncryptResult r;
  char* scrt = nullptr;
  char* hyb = nullptr;
  // Both out-strings are copied whatever the code, so a failed call leaves scrt and hyb empty.
  r.code = vorn_encrypt(key_text.c_str(), input.c_str(), folder.c_str(), &scrt, &hyb);
  r.scrt = take_string(scrt);
  r.hyb = take_string(hyb);
  if (r.code != 0) r.error = last_error();
  return r;
}

struct DecryptResult : CallResult {
  std::string path;
};

inline DecryptResult decrypt(const std::string& scrt, const std::string& hyb, const std::string& id,
                             const std::string& folder) {
  DecryptResult r;
  char* out = nullptr;
  r.code = vorn_decrypt(scrt.c_str(), hyb.c_str(), id.c_str(), folder.c_str(), &out);
  r.path = take_string(out);
  if (r.code != 0) r.error = last_error();
  return r;
}

// A `.scrt`/`.hyb` pair built piece by piece, so that tests can make records of any size and
// headers whose payload says whatever they need while still authenticating.
struct CraftedPair {
  std::string scrt, hyb;
  Bytes plaintext;
};

struct Recipe {
  std::vector<Bytes> records;  // plaintext slices, one record each
  std::string filename = "crafted.bin";
  std::optional<std::string> hash_hex;  // default: the true digest
  std::optional<Bytes> payload;         // default: file key ‖ metadata JSON
  std::optional<Bytes> kem_ciphertext;  // default: a real encapsulation
};

// Records are sealed under a fixed file key and a random base nonce. The shared secret from an
// ML-KEM-1024 encapsulation to public_key derives the key that AES-GCM-wraps the payload. The
// header stores the base nonce, the KEM ciphertext, the wrap nonce and the wrapped payload. A
// custom payload is wrapped under that same real key, so it still authenticates.
inline CraftedPair craft(const Bytes& public_key, const std::string& folder, const Recipe& recipe,
                         const std::string& stem = "crafted") {
  CraftedPair pair;
  pair.scrt = folder + testing::kSeparator + stem + ".scrt";
  pair.hyb = folder + testing::kSeparator + stem + ".hyb";
  Bytes file_key = pattern_bytes(FILE_KEY_LEN, 7);
  Nonce base = random_nonce().value();
  ScrtWriter writer(create_or_truncate(pair.scrt).value(), file_key, base);
  for (const Bytes& r : recipe.records) {
    (void)writer.write_record(r).value();
    pair.plaintext.insert(pair.plaintext.end(), r.begin(), r.end());
  }
  // The digest covers the records written above and fills hash_hex when the recipe gives none.
  Sha512Digest digest = writer.finish();

  OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_ml_kem_1024);
  Bytes ct(kem->length_ciphertext), ss(kem->length_shared_secret);
  OQS_KEM_encaps(kem, ct.data(), ss.data(), public_key.data());
  OQS_KEM_free(kem);

  // The size is the byte count of all record slices joined.
  FileMetadata metadata{recipe.filename, pair.plaintext.size(), 1, recipe.hash_hex.value_or(hex_encode(digest))};
  Bytes payload;
  if (recipe.payload) {
    payload = *recipe.payload;
  } else {
    std::string json = metadata_to_json(metadata).value();
    payload = file_key;
    payload.insert(payload.end(), json.begin(), json.end());
  }
  SecretBytes wrap_key = derive_wrap_key(ss).value();
  Nonce wrap_nonce = random_nonce().value();
  Bytes wrapped = aes_gcm_encrypt(wrap_key.span(), wrap_nonce, payload).value();
  File hyb = create_or_truncate(pair.hyb).value();
  (void)write_hyb_header(hyb, base, recipe.kem_ciphertext.value_or(ct), wrap_nonce, wrapped).value();
  return pair;
}

// Little-endian: bytes 01 02 03 04 at at give 0x04030201.
inline std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t get_u16(const Bytes& b, std::size_t at) {
  // Both bytes are promoted to int before the shift, so the high byte is not lost before the final
  // cast.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Writes the low byte first, the inverse of get_u32.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace vorn::hybrid_testing
