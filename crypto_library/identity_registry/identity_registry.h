#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "vault/secret.h"

// The process-wide, in-memory map from a transition id to its one-time ML-KEM-1024 identity.
// Nothing of it is ever written to disk.
namespace vorn {

inline constexpr std::size_t kMlKemPublicKeyLength = 1568;
inline constexpr std::size_t kMlKemSecretKeyLength = 3168;

// One registered identity. It owns its buffers; dropping it zeroes the sealed key and the
// password, unlocks their pages and frees them.
class IdentityEntry {
 public:
  // The guards cover the two secret buffers handed in (moving a buffer keeps its bytes in place).
  IdentityEntry(std::string transition_id, SecretBytes sealed_secret_key, SecretBytes vault_password,
                std::vector<std::uint8_t> public_key, MemoryLock sealed_guard, MemoryLock password_guard);
  IdentityEntry(const IdentityEntry&) = delete;
  IdentityEntry& operator=(const IdentityEntry&) = delete;
  ~IdentityEntry();

  const std::string& transition_id() const { return transition_id_; }
  // The `SealedKeyBlob`: salt ‖ nonce ‖ AES-256-GCM ciphertext of the secret key.
  std::span<const std::uint8_t> sealed_secret_key() const { return sealed_secret_key_.span(); }
  std::span<const std::uint8_t> vault_password() const { return vault_password_.span(); }
  std::span<const std::uint8_t> public_key() const { return public_key_; }

 private:
  std::string transition_id_;
  SecretBytes sealed_secret_key_;
  SecretBytes vault_password_;
  std::vector<std::uint8_t> public_key_;
  MemoryLock sealed_guard_;
  MemoryLock password_guard_;
};

// Makes a new key pair for `transition_id` and gives its public key as Base64 (2092 characters).
Result<std::string> create_identity(std::string_view transition_id);
Result<std::string> get_identity_public_key(std::string_view transition_id);
bool identity_exists(std::string_view transition_id);
Result<void> destroy_identity(std::string_view transition_id);
// Removes the identity and hands it over; the caller drops it when done.
Result<std::unique_ptr<IdentityEntry>> take_identity(std::string_view transition_id);

}  // namespace vorn
