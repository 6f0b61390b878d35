// The receiver's key text as the service hands it to the sender: whatever is taken as a key is
// the canonical Base64 of a public key, and the fingerprint the sender checks is of that text.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "transfer/Fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const std::optional<QString> key = palvex::canonicalPublicKey(text);
  if (!key) return 0;
  const QByteArray bytes = QByteArray::fromBase64(key->toLatin1());
  if (bytes.size() != palvex::publicKeyByteCount) std::abort();
  if (QString::fromLatin1(bytes.toBase64()) != *key) std::abort();
  if (palvex::senderFingerprint(text) != palvex::fingerprintOf(*key)) std::abort();
  return 0;
}
