/*
 * Keeps one process-wide map from transition id to IdentityEntry, guarded by a single mutex that
 * each function holds for its whole lookup or change. create_identity makes an ML-KEM-1024 key
 * pair through liboqs, seals the secret key under a freshly generated vault password, pins both
 * secret buffers with MemoryLock and stores the entry; only the Base64 public key is returned. The
 * other functions read the public key, test whether an id is present, erase an entry, or extract
 * one so that the caller owns it.
 */
#include "identity_registry/identity_registry.h"

#include <oqs/oqs.h>

#include <mutex>
#include <unordered_map>

#include "util/encoding.h"
#include "vault/vault.h"

namespace vorn {
namespace {

struct Registry {
  std::mutex mutex;
  // Entries are held through unique_ptr, so an entry and its locked buffers keep their address
  // when the map rehashes.
  std::unordered_map<std::string, std::unique_ptr<IdentityEntry>> entries;
};

Registry& registry() {
  // A function-local static is built on first use, and C++ makes that first initialisation
  // thread-safe.
  static Registry instance;
  return instance;
}

// Frees the KEM object on every return path of generate_key_pair.
struct KemFree {
  void operator()(OQS_KEM* kem) const { OQS_KEM_free(kem); }
};

// A fresh ML-KEM-1024 key pair; the secret key only ever lives in buffers that are zeroed.
Result<void> generate_key_pair(std::vector<std::uint8_t>& public_key, SecretBytes& secret_key) {
  OQS_init();
  std::unique_ptr<OQS_KEM, KemFree> kem(OQS_KEM_new(OQS_KEM_alg_ml_kem_1024));
  if (!kem)
    return CryptoError::Kem("algorithm not available: OQS_KEM_new gave no " + std::string(OQS_KEM_alg_ml_kem_1024));
  // The buffers are sized from what the KEM object reports, and the sizes are then checked against
  // the 1568 and 3168 byte constants.
  std::vector<std::uint8_t> pk(kem->length_public_key);
  SecretBytes sk(kem->length_secret_key);
  if (OQS_KEM_keypair(kem.get(), pk.data(), sk.data()) != OQS_SUCCESS) {
    return CryptoError::Kem("keypair generation failed: OQS_KEM_keypair returned OQS_ERROR");
  }
  if (pk.size() != kMlKemPublicKeyLength || sk.size() != kMlKemSecretKeyLength) {
    return CryptoError::Kem("unexpected key length from ML-KEM-1024");
  }
  // The outputs are assigned only after every check passes, so the caller's arguments are
  // untouched on failure.
  public_key = std::move(pk);
  secret_key = std::move(sk);
  return {};
}

}  // namespace

IdentityEntry::IdentityEntry(std::string transition_id, SecretBytes sealed_secret_key, SecretBytes vault_password,
                             std::vector<std::uint8_t> public_key, MemoryLock sealed_guard, MemoryLock password_guard)
    : transition_id_(std::move(transition_id)),
      sealed_secret_key_(std::move(sealed_secret_key)),
      vault_password_(std::move(vault_password)),
      public_key_(std::move(public_key)),
      sealed_guard_(std::move(sealed_guard)),
      password_guard_(std::move(password_guard)) {}

IdentityEntry::~IdentityEntry() {
  // Both secret buffers are zeroed while still locked, and each guard is released before the
  // buffer it covers is freed.
  secure_zero(sealed_secret_key_.data(), sealed_secret_key_.size());
  secure_zero(vault_password_.data(), vault_password_.size());
  // Swapping with an empty string frees the id's storage instead of only setting its length to
  // zero.
  std::string().swap(transition_id_);
  sealed_guard_.release();
  sealed_secret_key_.reset();
  password_guard_.release();
  vault_password_.reset();
}

Result<std::string> create_identity(std::string_view transition_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string id(transition_id);
  // The duplicate check and the insert happen under one lock, so two calls with the same id cannot
  // both register.
  if (r.entries.contains(id)) return CryptoError::Internal("transition_id already registered");

  std::vector<std::uint8_t> public_key;
  SecretBytes secret_key;
  // Any failure from here on returns before the insert, so no partial entry is left.
  VORN_TRY(generate_key_pair(public_key, secret_key));
  std::string encoded = base64_encode(public_key);

  VORN_TRY_ASSIGN(SecretBytes password, generate_vault_password());
  MemoryLock password_guard(password.data(), password.size());
  // The password is pinned before it is used for sealing.
  VORN_TRY(password_guard.lock());
  VORN_TRY_ASSIGN(std::vector<std::uint8_t> sealed, seal_secret_key(secret_key.span(), password.span()));
  // The unsealed secret key is dropped as soon as the sealed form exists.
  secret_key.reset();
  SecretBytes sealed_key(sealed);
  // The sealed bytes now live in SecretBytes, so the vector's copy is zeroed.
  secure_zero(sealed.data(), sealed.size());
  MemoryLock sealed_guard(sealed_key.data(), sealed_key.size());
  VORN_TRY(sealed_guard.lock());

  auto entry = std::make_unique<IdentityEntry>(id, std::move(sealed_key), std::move(password), std::move(public_key),
                                               std::move(sealed_guard), std::move(password_guard));
  r.entries.emplace(std::move(id), std::move(entry));
  return encoded;
}

Result<std::string> get_identity_public_key(std::string_view transition_id) {
  std::vector<std::uint8_t> public_key;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The key is copied while the lock is held and encoded after it is released, which keeps the
    // lock short.
    auto it = r.entries.find(std::string(transition_id));
    if (it == r.entries.end()) return CryptoError::IdentityNotFound(std::string(transition_id));
    auto pk = it->second->public_key();
    public_key.assign(pk.begin(), pk.end());
  }
  return base64_encode(public_key);
}

bool identity_exists(std::string_view transition_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.contains(std::string(transition_id));
}

Result<void> destroy_identity(std::string_view transition_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(std::string(transition_id));
  if (it == r.entries.end()) return CryptoError::IdentityNotFound(std::string(transition_id));
  // Erasing runs the entry's destructor under the lock, which zeroes and frees its secrets.
  r.entries.erase(it);
  return {};
}

Result<std::unique_ptr<IdentityEntry>> take_identity(std::string_view transition_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Extracting removes the node without destroying the entry, and the node is empty when the id is
  // absent.
  auto node = r.entries.extract(std::string(transition_id));
  if (node.empty()) return CryptoError::IdentityNotFound(std::string(transition_id));
  return std::move(node.mapped());
}

}  // namespace vorn
