/*
 * Implements the pieces of the hybrid file format on OpenSSL: HKDF-SHA512 for the wrap key,
 * AES-256-GCM through a reusable GcmContext, streaming SHA-512, the record stream of the .scrt
 * file, the binary header of the .hyb file and the JSON metadata that travels with the file key.
 * ScrtWriter and ScrtReader share one layout: each record is a 4-byte little-endian ciphertext
 * length, the ciphertext and the GCM tag, sealed under the base nonce with the record counter
 * mixed in. Both sides feed every file byte into a SHA-512 digest that finish returns.
 * metadata_from_json checks fields as they arrive through a SAX handler.
 */
#include "crypto/hybrid/hybrid_format.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/random.h"
#include "util/debug_assert.h"

namespace vorn {

namespace {

// The HKDF info of the wrap key; changing it makes every existing `.hyb` file unreadable.
constexpr std::string_view WRAP_CONTEXT_LABEL = "VORN-HYB-WRAP-KEY1";
static_assert(WRAP_CONTEXT_LABEL.size() == 18);

// Records move between the cipher, the digest and the file in pieces of this size, so each
// piece is still in cache for the next step: twice the throughput of whole 4 MiB records here
// (bench/file_throughput.sh sets it against the bound of whole 4 MiB blocks).
constexpr std::size_t PIECE = 256 * 1024;

// All integers in both file formats are little-endian: put_u32(p, 0x01020304) stores 04 03 02 01.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Result<Nonce> random_nonce() {
  Nonce nonce{};
  VORN_TRY(fill_random(nonce));
  return nonce;
}

// XORs the record counter little-endian into nonce bytes 8 to 11 and leaves the rest of the base
// nonce as is; counter 1 flips only the lowest bit of byte 8, so records 0 and 1 differ in that
// bit alone.
Nonce chunk_nonce(const Nonce& base, std::uint32_t counter) {
  Nonce nonce = base;
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Derives a 32-byte AES-256 key with HKDF-SHA512, using the KEM shared secret as the key,
// WRAP_CONTEXT_LABEL as the info and no salt parameter.
Result<SecretBytes> derive_wrap_key(std::span<const std::uint8_t> shared_secret) {
  SecretBytes key(32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(SN_sha512), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(WRAP_CONTEXT_LABEL.data()),
                                        WRAP_CONTEXT_LABEL.size()),
      OSSL_PARAM_construct_end(),
  };
  // HKDF-SHA512 fails only when memory runs out; a key left unset must never wrap a file key.
  bool derived = ctx && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  // Both frees run on every path and accept null, so a failed fetch or context creation leaks
  // nothing.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!derived) return CryptoError::Hkdf();
  return key;
}

// ---------------------------------------------------------------------------------------------
// AES-256-GCM

GcmContext::GcmContext() : ctx_(EVP_CIPHER_CTX_new()) {}
GcmContext::~GcmContext() { EVP_CIPHER_CTX_free(ctx_); }

// The first call picks the cipher and keys the context. Later calls pass no cipher, so OpenSSL
// keeps AES-256-GCM and only resets the key and nonce, which lets one context serve record after
// record. A key of any length other than 32 bytes is refused.
bool GcmContext::begin_encrypt(std::span<const std::uint8_t> key, const Nonce& nonce) {
  if (!ctx_ || key.size() != 32) return false;
  if (!keyed_) {
    if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
    keyed_ = true;
    return true;
  }
  return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data()) == 1;
}

bool GcmContext::begin_decrypt(std::span<const std::uint8_t> key, const Nonce& nonce) {
  if (!ctx_ || key.size() != 32) return false;
  if (!keyed_) {
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
    keyed_ = true;
    return true;
  }
  return EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data()) == 1;
}

// EVP_CipherUpdate takes an int length, so the input goes in steps of at most 1 GiB, and 3 GiB
// runs as three steps. GCM is a stream mode, so each step must yield exactly as many bytes as it
// took.
bool GcmContext::update(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  while (len > 0) {
    int step = static_cast<int>(std::min<std::size_t>(len, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx_, out, &written, in, step) != 1 || written != step) return false;
    in += step;
    out += step;
    len -= static_cast<std::size_t>(step);
  }
  return true;
}

bool GcmContext::finish_encrypt(std::uint8_t* tag_out) {
  int written = 0;
  std::uint8_t none[16];
  // GCM emits no bytes at the end; this call only completes the tag, which is read out next.
  if (EVP_EncryptFinal_ex(ctx_, none, &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, AES_GCM_TAG_LEN, tag_out) == 1;
}

bool GcmContext::finish_decrypt(const std::uint8_t* tag) {
  // The expected tag must be set before the final call, because that is where GCM compares it and
  // fails on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, AES_GCM_TAG_LEN, const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  int written = 0;
  std::uint8_t none[16];
  return EVP_DecryptFinal_ex(ctx_, none, &written) == 1;
}

Result<std::vector<std::uint8_t>> aes_gcm_encrypt(std::span<const std::uint8_t> key, const Nonce& nonce,
                                                  std::span<const std::uint8_t> plaintext) {
  // The output is the ciphertext followed by the tag, so its length is the plaintext length plus
  // AES_GCM_TAG_LEN.
  std::vector<std::uint8_t> out(plaintext.size() + AES_GCM_TAG_LEN);
  GcmContext gcm;
  if (!gcm.begin_encrypt(key, nonce) || !gcm.update(plaintext.data(), plaintext.size(), out.data()) ||
      !gcm.finish_encrypt(out.data() + plaintext.size()))
    return CryptoError::AesGcmEncrypt();
  return out;
}

Result<SecretBytes> aes_gcm_decrypt(std::span<const std::uint8_t> key, const Nonce& nonce,
                                    std::span<const std::uint8_t> ciphertext) {
  // Input shorter than a tag cannot be valid; a tag alone decrypts to an empty plaintext.
  if (ciphertext.size() < AES_GCM_TAG_LEN) return CryptoError::AesGcmDecrypt();
  std::size_t len = ciphertext.size() - AES_GCM_TAG_LEN;
  SecretBytes out(len);
  GcmContext gcm;
  if (!gcm.begin_decrypt(key, nonce) || !gcm.update(ciphertext.data(), len, out.data()) ||
      !gcm.finish_decrypt(ciphertext.data() + len))
    return CryptoError::AesGcmDecrypt();
  return out;
}

// ---------------------------------------------------------------------------------------------
// SHA-512

Sha512Stream::Sha512Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr); }
Sha512Stream::~Sha512Stream() { EVP_MD_CTX_free(ctx_); }
void Sha512Stream::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
Sha512Digest Sha512Stream::finish() {
  Sha512Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &len);
  return digest;
}

// ---------------------------------------------------------------------------------------------
// `.scrt` records

ScrtWriter::ScrtWriter(File file, std::span<const std::uint8_t> file_key, const Nonce& base_nonce)
    : file_(std::move(file)),
      key_(file_key),
      base_nonce_(base_nonce),
      record_(4 + PIECE + AES_GCM_TAG_LEN),
      plain_(PIECE) {}

ScrtWriter::~ScrtWriter() { OPENSSL_cleanse(base_nonce_.data(), base_nonce_.size()); }

// Writes one record. fill supplies the plaintext piece by piece into plain_; each piece is sealed
// into record_ just after the header slot, then hashed and written, and then its plaintext is
// wiped. For len 600 KiB the pieces are 256, 256 and 88 KiB, the first write carries 4 + 256 KiB
// and the tag goes out alone. For len 0 the header and tag go out in one write.
Result<void> ScrtWriter::write_record(std::size_t len,
                                      const std::function<Result<void>(std::uint8_t*, std::size_t)>& fill) {
  std::uint8_t* out = record_.data();
  put_u32(out, static_cast<std::uint32_t>(len + AES_GCM_TAG_LEN));
  std::size_t pending = 4;
  // The nonce for this record comes from counter_, which advances only after the record is fully
  // written.
  if (!gcm_.begin_encrypt(key_.span(), chunk_nonce(base_nonce_, counter_))) return CryptoError::AesGcmEncrypt();
  for (std::size_t off = 0; off < len; off += PIECE) {
    std::size_t n = std::min(PIECE, len - off);
    auto filled = fill(plain_.data(), n);
    bool sealed = filled.ok() && gcm_.update(plain_.data(), n, out + pending);
    // The plaintext is wiped before any error returns, so a failed fill or seal leaves none behind
    // in plain_.
    secure_zero(plain_.data(), n);
    // A fill error is reported in preference to a sealing error.
    if (!filled.ok()) return std::move(filled).error();
    if (!sealed) return CryptoError::AesGcmEncrypt();
    // The digest takes exactly the bytes written, header and tag included, so it is the SHA-512 of
    // the whole .scrt file.
    digest_.update({out, pending + n});
    VORN_TRY(file_.write_all(out, pending + n));
    pending = 0;
  }
  if (!gcm_.finish_encrypt(out + pending)) return CryptoError::AesGcmEncrypt();
  digest_.update({out, pending + AES_GCM_TAG_LEN});
  VORN_TRY(file_.write_all(out, pending + AES_GCM_TAG_LEN));
  ++counter_;
  return {};
}

Result<void> ScrtWriter::write_record(std::span<const std::uint8_t> slice) {
  std::size_t at = 0;
  // Copies consecutive slices of the span; at remembers how far earlier pieces reached.
  return write_record(slice.size(), [&](std::uint8_t* dst, std::size_t n) -> Result<void> {
    std::copy(slice.data() + at, slice.data() + at + n, dst);
    at += n;
    return {};
  });
}

// Call this after the last record: it closes the file, drops the key, wipes the nonce and gives
// the digest of everything written.
Sha512Digest ScrtWriter::finish() {
  file_.close();
  key_.reset();
  OPENSSL_cleanse(base_nonce_.data(), base_nonce_.size());
  return digest_.finish();
}

ScrtReader::ScrtReader(File file, std::span<const std::uint8_t> file_key, const Nonce& base_nonce)
    : file_(std::move(file)), key_(file_key), base_nonce_(base_nonce), record_(PIECE), plain_(PIECE) {}

ScrtReader::~ScrtReader() { OPENSSL_cleanse(base_nonce_.data(), base_nonce_.size()); }

// Gives the plaintext length of the record read, or an empty optional at the end of the file.
Result<std::optional<std::size_t>> ScrtReader::next_record(
    const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) {
  // After a failure the stream is known bad: reading on would hand out more unverified plaintext.
  VORN_ASSERT(!failed_);
  auto record = read_record(sink);
  failed_ = !record.ok();
  return record;
}

Result<std::optional<std::size_t>> ScrtReader::read_record(
    const std::function<Result<void>(std::span<const std::uint8_t>)>& sink) {
  std::uint8_t len_bytes[4];
  VORN_TRY_ASSIGN(std::size_t got, file_.read_up_to(len_bytes, 4));
  // A file that ends inside the length field has ended: up to three stray bytes are no record.
  if (got < 4) return std::optional<std::size_t>();
  // The length bytes are hashed before they are checked, in the same order the writer hashed them.
  digest_.update({len_bytes, 4});
  std::uint32_t ct_len = get_u32(len_bytes);
  // A length outside MIN_RECORD_CT_LEN..MAX_RECORD_CT_LEN is reported as a malformed file before
  // any body byte is read, rather than as a decryption failure.
  if (ct_len < MIN_RECORD_CT_LEN || ct_len > MAX_RECORD_CT_LEN)
    return CryptoError::MalformedFile("invalid chunk size in .scrt");
  std::size_t len = ct_len - AES_GCM_TAG_LEN;
  if (!gcm_.begin_decrypt(key_.span(), chunk_nonce(base_nonce_, counter_))) return CryptoError::AesGcmDecrypt();
  // Ciphertext is hashed before it is decrypted, so the digest covers the file bytes exactly as
  // the writer produced them.
  for (std::size_t off = 0; off < len; off += PIECE) {
    std::size_t n = std::min(PIECE, len - off);
    VORN_TRY(file_.read_exact(record_.data(), n));
    digest_.update({record_.data(), n});
    if (!gcm_.update(record_.data(), n, plain_.data())) return CryptoError::AesGcmDecrypt();
    auto taken = sink({plain_.data(), n});
    // The plaintext is wiped whether or not sink succeeded, and only then is sink's error
    // returned.
    secure_zero(plain_.data(), n);
    VORN_TRY(taken);
  }
  std::uint8_t tag[AES_GCM_TAG_LEN];
  VORN_TRY(file_.read_exact(tag, sizeof tag));
  digest_.update({tag, sizeof tag});
  // Only here is the record authenticated; a bad tag fails after all of its plaintext has already
  // gone to sink.
  if (!gcm_.finish_decrypt(tag)) return CryptoError::AesGcmDecrypt();
  // The counter advances only after a verified record, which keeps the reader's nonces in step
  // with the writer's.
  ++counter_;
  return std::optional<std::size_t>(len);
}

// Same order as ScrtWriter::finish; the digest returned is the SHA-512 of every byte read.
Sha512Digest ScrtReader::finish() {
  file_.close();
  key_.reset();
  OPENSSL_cleanse(base_nonce_.data(), base_nonce_.size());
  return digest_.finish();
}

// ---------------------------------------------------------------------------------------------
// `.hyb` header

Result<void> write_hyb_header(File& file, const Nonce& base_nonce, std::span<const std::uint8_t> kem_ciphertext,
                              const Nonce& wrap_nonce, std::span<const std::uint8_t> wrapped_payload) {
  // The KEM ciphertext length is stored in 16 bits, so a longer ciphertext is refused before
  // anything is written.
  if (kem_ciphertext.size() > std::numeric_limits<std::uint16_t>::max())
    return CryptoError::InvalidKemCiphertextLength(kem_ciphertext.size());
  std::uint8_t version[2], kem_len[2], wrapped_len[4];
  put_u16(version, HYB_VERSION);
  put_u16(kem_len, static_cast<std::uint16_t>(kem_ciphertext.size()));
  put_u32(wrapped_len, static_cast<std::uint32_t>(wrapped_payload.size()));
  // Layout: magic, version u16, base nonce, KEM ciphertext length u16 and its bytes, wrap nonce,
  // payload length u32 and its bytes, all integers little-endian.
  VORN_TRY(file.write_all(reinterpret_cast<const std::uint8_t*>(HYB_MAGIC.data()), HYB_MAGIC.size()));
  VORN_TRY(file.write_all(version, 2));
  VORN_TRY(file.write_all(base_nonce.data(), base_nonce.size()));
  VORN_TRY(file.write_all(kem_len, 2));
  VORN_TRY(file.write_all(kem_ciphertext.data(), kem_ciphertext.size()));
  VORN_TRY(file.write_all(wrap_nonce.data(), wrap_nonce.size()));
  VORN_TRY(file.write_all(wrapped_len, 4));
  VORN_TRY(file.write_all(wrapped_payload.data(), wrapped_payload.size()));
  return {};
}

Result<HybHeader> read_hyb_header(File& file) {
  HybHeader header;
  std::uint8_t magic[8];
  VORN_TRY(file.read_exact(magic, sizeof magic));
  if (std::memcmp(magic, HYB_MAGIC.data(), sizeof magic) != 0) return CryptoError::InvalidMagic();
  // One 4-byte buffer serves both the 2-byte fields and the 4-byte length field.
  std::uint8_t field[4];
  VORN_TRY(file.read_exact(field, 2));
  std::uint16_t version = get_u16(field);
  if (version != HYB_VERSION) return CryptoError::UnsupportedVersion(version);
  VORN_TRY(file.read_exact(header.base_nonce.data(), NONCE_LEN));
  VORN_TRY(file.read_exact(field, 2));
  std::uint16_t kem_len = get_u16(field);
  // Both length fields are checked against their bounds before resize, so a corrupt header cannot
  // force an allocation beyond MAX_KEM_CT_LEN or MAX_WRAPPED_LEN.
  if (kem_len < MIN_KEM_CT_LEN || kem_len > MAX_KEM_CT_LEN) return CryptoError::InvalidKemCiphertextLength(kem_len);
  header.kem_ciphertext.resize(kem_len);
  VORN_TRY(file.read_exact(header.kem_ciphertext.data(), kem_len));
  VORN_TRY(file.read_exact(header.wrap_nonce.data(), NONCE_LEN));
  VORN_TRY(file.read_exact(field, 4));
  std::uint32_t wrapped_len = get_u32(field);
  if (wrapped_len < MIN_WRAPPED_LEN || wrapped_len > MAX_WRAPPED_LEN)
    return CryptoError::MalformedFile("invalid payload length");
  header.wrapped_payload.resize(wrapped_len);
  VORN_TRY(file.read_exact(header.wrapped_payload.data(), wrapped_len));
  return header;
}

// ---------------------------------------------------------------------------------------------
// FileMetadata

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Walks the input for nlohmann's parser and remembers how far it has read, so that errors the
// handler raises itself get a position too.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Points at a single pointer shared by the begin and end iterators, so the furthest position
  // reached outlives both copies.
  const char** furthest = nullptr;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
  bool operator!=(const TrackingIterator& other) const { return at != other.at; }
};

// Unknown stands for any key other than the four fields; its values are skipped.
enum class Field { Filename, FileSize, Version, ScrtHashHex, Unknown };

constexpr std::string_view field_name(Field f) {
  switch (f) {
    case Field::Filename:
      return "filename";
    case Field::FileSize:
      return "file_size";
    case Field::Version:
      return "version";
    case Field::ScrtHashHex:
      return "scrt_hash_hex";
    case Field::Unknown:
      break;
  }
  return "";
}

// A SAX handler that builds FileMetadata while nlohmann parses. depth_ is 0 outside the top
// object, 1 inside it and higher inside nested values, and field_ is the last key seen at depth 1.
// Values of the four known fields are type-checked and stored, while values of unknown keys and
// anything nested in them are skipped. The first problem is kept in failure and stops the parse by
// returning false.
class MetadataReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> failure;
  std::optional<std::string> filename, scrt_hash_hex;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint16_t> version;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t v) override {
    // Non-negative values take the unsigned path. A negative file_size or version, as in
    // "version": -1, is reported as out of range rather than as a wrong type.
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    if (!in_value()) return top_level_mismatch();
    if (depth_ > 1 || field_ == Field::Unknown) return skip_scalar();
    if (field_ == Field::FileSize || field_ == Field::Version) return out_of_range();
    return wrong_type("a number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!in_value()) return top_level_mismatch();
    switch (field_) {
      case Field::FileSize:
        file_size = v;
        return done();
      case Field::Version:
        // version must fit in 16 bits, so 70000 fails with the 0 to 65535 message.
        if (v > std::numeric_limits<std::uint16_t>::max()) return out_of_range();
        version = static_cast<std::uint16_t>(v);
        return done();
      case Field::Unknown:
        return skip_scalar();
      default:
        return wrong_type("a number");
    }
  }
  bool number_float(number_float_t, const string_t&) override { return scalar("a floating-point number"); }
  bool string(string_t& v) override {
    if (!in_value()) return top_level_mismatch();
    switch (field_) {
      case Field::Filename:
        // string_t arrives by non-const reference, so the parsed text is moved rather than copied.
        filename = std::move(v);
        return done();
      case Field::ScrtHashHex:
        scrt_hash_hex = std::move(v);
        return done();
      case Field::Unknown:
        return skip_scalar();
      default:
        return wrong_type("a string");
    }
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open_container("an object"); }
  // Back at depth 0 the top object has closed, so all four fields must have been seen. Back at
  // depth 1, an object value of an unknown field has ended.
  bool end_object() override {
    --depth_;
    if (depth_ == 0) return check_complete();
    if (depth_ == 1) return done();
    return true;
  }
  bool start_array(std::size_t) override { return open_container("an array"); }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) return done();
    return true;
  }
  // Only top-level keys select a field, and keys inside nested values are ignored. A repeated
  // known key fails, while repeated unknown keys are allowed.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = Field::Unknown;
    for (Field f : {Field::Filename, Field::FileSize, Field::Version, Field::ScrtHashHex})
      if (k == field_name(f)) field_ = f;
    if (field_ != Field::Unknown && seen(field_))
      return fail("duplicate field `" + std::string(field_name(field_)) + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // nlohmann prefixes its own id and position; the position is added uniformly later.
    if (auto bracket = what.find("] "); what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos)
      what.erase(0, bracket + 2);
    if (what.rfind("parse error", 0) == 0) {
      if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    // The last token read is the sender's raw bytes; keep the text valid UTF-8 for the C ABI.
    for (char& c : what)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    failure = what;
    return false;
  }

 private:
  int depth_ = 0;
  Field field_ = Field::Unknown;

  bool in_value() const { return depth_ >= 1; }
  bool seen(Field f) const {
    switch (f) {
      case Field::Filename:
        return filename.has_value();
      case Field::FileSize:
        return file_size.has_value();
      case Field::Version:
        return version.has_value();
      case Field::ScrtHashHex:
        return scrt_hash_hex.has_value();
      case Field::Unknown:
        break;
    }
    return false;
  }
  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }
  bool done() { return true; }
  bool skip_scalar() { return done(); }
  bool top_level_mismatch() { return fail("invalid type: expected a FileMetadata object"); }
  bool out_of_range() {
    return fail(field_ == Field::Version
                    ? "invalid value for `version`: expected an integer from 0 to 65535"
                    : "invalid value for `file_size`: expected an integer from 0 to 18446744073709551615");
  }
  bool wrong_type(std::string_view got) {
    // The expected type follows from the field: filename and scrt_hash_hex are strings, file_size
    // and version are integers. So "filename": 5 gives "invalid type for `filename`: a number,
    // expected a string".
    std::string_view expected = (field_ == Field::Filename || field_ == Field::ScrtHashHex) ? "a string" : "an integer";
    return fail("invalid type for `" + std::string(field_name(field_)) + "`: " + std::string(got) + ", expected " +
                std::string(expected));
  }
  // Nulls, booleans, floats and binary values are accepted only inside unknown fields or deeper;
  // at the top level they mean the input is not a FileMetadata object.
  bool scalar(std::string_view what) {
    if (!in_value()) return top_level_mismatch();
    if (depth_ > 1 || field_ == Field::Unknown) return skip_scalar();
    return wrong_type(what);
  }
  // The first container must be the top-level object. A container as the value of a known field is
  // a type error, and any other container just goes one level deeper to be skipped.
  bool open_container(std::string_view what) {
    if (depth_ == 0) {
      if (what != "an object") return top_level_mismatch();
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ != Field::Unknown) return wrong_type(what);
    ++depth_;
    return true;
  }
  bool check_complete() {
    for (Field f : {Field::Filename, Field::FileSize, Field::Version, Field::ScrtHashHex})
      if (!seen(f)) return fail("missing field `" + std::string(field_name(f)) + "`");
    return true;
  }
};

std::string with_position(std::string text, std::string_view json, const char* furthest) {
  std::size_t consumed = static_cast<std::size_t>(furthest - json.data());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (json[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

// Builds the JSON by hand in a fixed key order with no whitespace, and refuses the result once it
// exceeds MAX_METADATA_LEN.
Result<std::string> metadata_to_json(const FileMetadata& metadata) {
  std::string json = "{\"filename\":";
  append_json_string(json, metadata.filename);
  json += ",\"file_size\":" + std::to_string(metadata.file_size);
  json += ",\"version\":" + std::to_string(metadata.version);
  json += ",\"scrt_hash_hex\":";
  append_json_string(json, metadata.scrt_hash_hex);
  json += "}";
  if (json.size() > MAX_METADATA_LEN) return CryptoError::MetadataOversized(json.size(), MAX_METADATA_LEN);
  return json;
}

Result<FileMetadata> metadata_from_json(std::string_view json) {
  const char* furthest = json.data();
  TrackingIterator first{json.data(), &furthest};
  TrackingIterator last{json.data() + json.size(), &furthest};
  MetadataReader reader;
  // With strict set to true, anything after the object is an error; comments are not accepted.
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
  // The parser can fail without the handler having set a message, hence the generic fallback text.
  if (!ok || reader.failure) {
    std::string text = reader.failure.value_or("invalid JSON");
    return CryptoError::Json(JsonError{with_position(std::move(text), json, furthest)});
  }
  // The JSON reader takes a NUL byte for the end of its input, so bytes after one would pass
  // unseen. A NUL inside the object fails above; one that is left lies after the object.
  if (std::size_t nul = json.find('\0'); nul != std::string_view::npos) {
    return CryptoError::Json(JsonError{with_position(
        "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input", json,
        json.data() + nul + 1)});
  }
  // The optionals are all set here: a successful parse closed the top object, where check_complete
  // required each of the four fields.
  return FileMetadata{std::move(*reader.filename), *reader.file_size, *reader.version,
                      std::move(*reader.scrt_hash_hex)};
}

// The payload is the file key, FILE_KEY_LEN bytes long, followed directly by the metadata JSON.
// The length check comes first so that first() never runs past the span.
Result<UnwrappedPayload> split_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < MIN_PAYLOAD_LEN) return CryptoError::MalformedFile("payload too short");
  UnwrappedPayload out;
  out.file_key = SecretBytes(payload.first(FILE_KEY_LEN));
  auto json = payload.subspan(FILE_KEY_LEN);
  VORN_TRY_ASSIGN(out.metadata, metadata_from_json({reinterpret_cast<const char*>(json.data()), json.size()}));
  return out;
}

}  // namespace vorn
