#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/result.h"
#include "vault/secret.h"

// Sealing of an identity's secret key under a per-identity random password.
namespace vorn {

inline constexpr std::size_t kVaultPasswordLength = 30;
inline constexpr std::size_t kVaultSaltLength = 16;
inline constexpr std::size_t kVaultNonceLength = 12;
inline constexpr std::size_t kVaultKeyLength = 32;
inline constexpr std::size_t kSealedBlobHeaderLength = kVaultSaltLength + kVaultNonceLength;

// HKDF-SHA512 of the password under the salt and the vault context label, 32 bytes.
std::array<std::uint8_t, kVaultKeyLength> derive_vault_key(std::span<const std::uint8_t> password,
                                                           std::span<const std::uint8_t> salt);

// 30 printable characters with at least one upper-case letter, lower-case letter, digit and
// symbol, drawn from the operating system's random source.
Result<SecretBytes> generate_vault_password();

// salt ‖ nonce ‖ AES-256-GCM(secret key) with the tag last.
Result<std::vector<std::uint8_t>> seal_secret_key(std::span<const std::uint8_t> secret_key,
                                                  std::span<const std::uint8_t> password);

// The secret key in a new page-locked buffer.
Result<LockedSecret> unseal_secret_key(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> password);

}  // namespace vorn
