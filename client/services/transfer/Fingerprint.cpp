/*
 * Derives the lowercase hex SHA-256 fingerprints that the receiver and the sender compare. The
 * receiver hashes its key text as given, and the sender hashes the fetched text stripped of armour
 * and whitespace. canonicalPublicKey accepts that stripped text only when it decodes to exactly
 * publicKeyByteCount bytes.
 */
#include "transfer/Fingerprint.h"

#include <QCryptographicHash>

namespace palvex {

QString fingerprintOf(const QString& keyText) {
  return QString::fromLatin1(QCryptographicHash::hash(keyText.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString receiverFingerprint(const QString& publicKey) { return fingerprintOf(publicKey); }

QString normalizedFetchedKey(const QString& fetchedKey) {
  QString key = fetchedKey;
  key.remove(QStringLiteral("-----BEGIN PUBLIC KEY-----"));
  key.remove(QStringLiteral("-----END PUBLIC KEY-----"));
  key.remove(u'\r');
  key.remove(u'\n');
  key.remove(u' ');
  return key.trimmed();
}

QString senderFingerprint(const QString& fetchedKey) { return fingerprintOf(normalizedFetchedKey(fetchedKey)); }

std::optional<QString> canonicalPublicKey(const QString& fetchedKey) {
  const QString key = normalizedFetchedKey(fetchedKey);
  const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != publicKeyByteCount) return std::nullopt;
  // Re-encoding must give back the same text, which rejects padding or trailing characters that
  // decode to the same bytes.
  if (QString::fromLatin1(decoded.decoded.toBase64()) != key) return std::nullopt;
  return key;
}

// Cell c holds characters 2c and 2c + 1, so cell 3 is characters 6 and 7, and the 64 hex
// characters make 32 cells.
QString fingerprintCell(const QString& fingerprint, int cell) { return fingerprint.mid(2 * cell, 2); }

}  // namespace palvex
