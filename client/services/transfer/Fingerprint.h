#pragma once

#include <QString>
#include <optional>

namespace palvex {

inline constexpr int fingerprintCellCount = 32;
// An ML-KEM-1024 public key.
inline constexpr int publicKeyByteCount = 1568;

// Lowercase hex SHA-256 of the UTF-8 bytes of a key text.
QString fingerprintOf(const QString& keyText);

// The receiver hashes the key text exactly as the crypto library returned it.
QString receiverFingerprint(const QString& publicKey);

// The sender hashes the fetched text without the PEM armour lines, carriage returns, line feeds
// and blanks, so a key that went through a service that armours or wraps it still matches.
QString normalizedFetchedKey(const QString& fetchedKey);
QString senderFingerprint(const QString& fetchedKey);

// The fetched text without its armour (normalizedFetchedKey) when that is exactly the canonical
// Base64 of a public key; absent otherwise. The crypto library reads a key only up to its first
// "=", so without this a service could append text that changes the fingerprint but not the
// key: the sender checks and encrypts to these very bytes.
std::optional<QString> canonicalPublicKey(const QString& fetchedKey);

// The two characters of cell c (0..31).
QString fingerprintCell(const QString& fingerprint, int cell);

}  // namespace palvex
