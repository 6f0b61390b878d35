/*
 * Cryptographic helpers for the service: random bytes and tokens, hex output, SHA-256,
 * constant-time comparison, and TOTP checking over a window of steps. The file also covers
 * Argon2id password hashing and the creation of a local certificate authority with a server
 * certificate it signs. Every failure throws std::runtime_error through fail, with the message
 * prefixed by "crypto: ". Certificates use P-256 keys and SHA-256 signatures, and are written as
 * PEM files whose permissions are set on the open descriptor.
 */
#include "Crypto.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "Limits.h"

namespace devservice {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Each call makes a fresh P-256 key pair.
Pkey newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// The context names the issuer, so extensions derived from it, such as the authority key
// identifier, can be computed. The extension object is freed once it has been added.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // The version field is zero-based, so 2 means X.509 v3, which is what allows extensions.
  X509_set_version(cert.get(), 2);
  auto serial = randomBytes(16);
  // Clearing the top bit keeps the 16-byte serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from an hour in the past, so a clock up to an hour behind still
  // accepts it. It expires 825 days (71,280,000 seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Palvex devservice"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null issuer means self-signed: the certificate's own subject becomes its issuer, and
  // issuerKey, which is then its own key, signs it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    // pathlen:0 lets this CA sign only end-entity certificates.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // keyid:always copies the issuer's subject key identifier, which the CA certificate gets from
    // its own "hash" entry.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature size, and 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("certificate signing");
  return cert;
}

// Opened with the final mode, so a private key is never readable by others, not even briefly.
FILE* openPrivate(const std::filesystem::path& path, mode_t mode) {
  // The mode given to open applies only to a newly created file and is narrowed by the umask. The
  // following fchmod sets it exactly, including on an existing file that is being truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create a TLS file");
  ::fchmod(fd, mode);
  FILE* f = ::fdopen(fd, "w");
  // The stream never took ownership of the descriptor, so it is closed here before throwing.
  if (!f) {
    ::close(fd);
    fail("cannot open a TLS file");
  }
  return f;
}

void writeCert(const std::filesystem::path& path, X509* cert) {
  FILE* f = openPrivate(path, 0644);
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs even after a failed write so the stream is never leaked, and a failed close also
  // counts as failure.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) fail("cannot write a certificate");
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = openPrivate(path, 0600);
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) fail("cannot write a private key");
}

}  // namespace

std::vector<unsigned char> randomBytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  // A zero count skips the random source and returns an empty vector.
  if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("random source");
  return out;
}

std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first: 0xA5 becomes "a5".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string randomToken(std::size_t bytes) {
  auto raw = randomBytes(bytes);
  auto out = toHex(raw.data(), raw.size());
  // Only the raw bytes are wiped; the returned hex string carries the same secret.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) fail("digest");
  return toHex(digest, length);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool totpMatches(const std::vector<unsigned char>& secret, std::string_view code, std::int64_t unixSeconds) {
  if (code.size() != static_cast<std::size_t>(limits::kTotpDigits) || secret.empty()) return false;
  bool match = false;
  std::int64_t step = totpStep(unixSeconds);
  // Every step in the window is compared, with no early exit, so timing does not reveal which step
  // matched. With a skew of 1, the codes of step - 1, step and step + 1 are all tried.
  for (std::int64_t s = step - limits::kTotpSkewSteps; s <= step + limits::kTotpSkewSteps; ++s)
    match |= constantTimeEquals(totpCode(secret, s), code);
  return match;
}

std::string hashPassword(std::string_view password) {
  // Uses a 16-byte random salt and produces a 32-byte hash; the limits fix time, memory and lanes.
  auto salt = randomBytes(16);
  std::size_t length = argon2_encodedlen(limits::kArgonTime, limits::kArgonMemoryKiB, limits::kArgonLanes,
                                         static_cast<std::uint32_t>(salt.size()), 32, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(limits::kArgonTime, limits::kArgonMemoryKiB, limits::kArgonLanes, password.data(),
                                 password.size(), salt.data(), salt.size(), 32, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) fail(argon2_error_message(rc));
  // The length from argon2_encodedlen leaves room for a terminating NUL, so the string is cut at
  // the first NUL.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verifyPassword(const std::string& encoded, std::string_view password) {
  // The salt and cost parameters are read from the encoded string, so hashes made under other
  // limits still verify.
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

void createTlsMaterial(const std::filesystem::path& caCert, const std::filesystem::path& caKey,
                       const std::filesystem::path& serverCert, const std::filesystem::path& serverKey) {
  // All keys and certificates are made before any file is written, so a failure in generation or
  // signing leaves the files untouched.
  Pkey authorityKey = newKey();
  Cert authority = newCertificate(authorityKey.get(), "Palvex devservice local CA", nullptr, authorityKey.get(), true);
  Pkey key = newKey();
  Cert server = newCertificate(key.get(), "127.0.0.1", authority.get(), authorityKey.get(), false);
  writeKey(caKey, authorityKey.get());
  writeKey(serverKey, key.get());
  writeCert(caCert, authority.get());
  writeCert(serverCert, server.get());
}

}  // namespace devservice
