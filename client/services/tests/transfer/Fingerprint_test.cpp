/*
 * Checks the fingerprint helpers from both sides of a transfer. The receiver hashes the key text
 * exactly as given; the sender first drops armour marker lines and whitespace from the text it
 * fetched; canonicalPublicKey decides which texts count as a key at all. Every expectation is
 * compared against a SHA-256 computed here with QCryptographicHash, so a change in either side's
 * normalisation shows up as a mismatch and not as a silent agreement.
 */
#include "transfer/Fingerprint.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace palvex {
namespace {

const QString key = QStringLiteral("TUxLRU0tMTAyNC1wdWJsaWMta2V5LWJ5dGVz+/A=");

// Reference digest: SHA-256 gives 32 bytes, and toHex writes them as 64 lowercase hex characters,
// which is the length and case checked below.
QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST(Fingerprint, ReceiverSideIsTheLowercaseHexSha256OfTheKeyText) {
  const QString fp = receiverFingerprint(key);
  EXPECT_EQ(fp, sha256Hex(key.toUtf8()));
  EXPECT_EQ(fp.size(), 64);
  EXPECT_EQ(fp, fp.toLower());
}

TEST(Fingerprint, SenderSideIgnoresArmourLineBreaksAndBlanks) {
  // Each entry is the same key text dressed differently: bare, wrapped in BEGIN/END marker lines
  // with a CRLF, split by a space and a CRLF, or padded with blanks and a tab. Every one must hash
  // like the bare key.
  const QString fetched[] = {
      key,
      "-----BEGIN PUBLIC KEY-----\n" + key + "\r\n-----END PUBLIC KEY-----",
      "TUxLRU0tMTAy NC1wdWJsaWMt\r\na2V5LWJ5dGVz+/A=",
      "  " + key + "\t",
  };
  for (const QString& text : fetched) {
    EXPECT_EQ(senderFingerprint(text), receiverFingerprint(key)) << text.toStdString();
  }
  // Only the marker lines of a public key are armour; any other text stays part of the key.
  EXPECT_NE(senderFingerprint("-----BEGIN RSA PUBLIC KEY-----" + key), receiverFingerprint(key));
}

// The sender takes a key only when the text it hashes is exactly the Base64 that the crypto
// library reads: the canonical form of 1568 bytes, after the armour rules.
TEST(Fingerprint, OnlyTheCanonicalBase64OfAPublicKeyIsAKey) {
  // Fills publicKeyByteCount bytes with a repeatable pattern so the canonical text is the same on
  // every run.
  QByteArray bytes(publicKeyByteCount, Qt::Uninitialized);
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 37 + 11) & 0xFF);
  const QString canonical = QString::fromLatin1(bytes.toBase64());
  // 1568 is 3 * 522 + 2, so the encoding of that many bytes ends in exactly one '='; the cases
  // below rely on that form.
  ASSERT_TRUE(canonical.endsWith("=") && !canonical.endsWith("=="));
  QString strayBits = canonical;
  // In canonical form the character before a single '=' has its two low bits clear. The next code
  // point is then still a Base64 character (A becomes B, w becomes x, 8 becomes 9), but with a
  // stray low bit set that decoding would drop.
  strayBits[strayBits.size() - 2] = QChar(strayBits[strayBits.size() - 2].unicode() + 1);
  struct Case {
    const char* what;
    QString text;
    bool accepted;
  };
  const Case cases[] = {
      {"canonical", canonical, true},
      {"armoured", "-----BEGIN PUBLIC KEY-----\n" + canonical + "\r\n-----END PUBLIC KEY-----", true},
      {"wrapped with blanks", canonical.left(64) + "\r\n" + canonical.mid(64, 64) + " " + canonical.mid(128), true},
      {"a tail after the padding", canonical + "AAAA", false},
      {"a tail of padding", canonical + "=", false},
      {"padding left out", canonical.chopped(1), false},
      {"stray bits before the padding", strayBits, false},
      {"one byte short", QString::fromLatin1(bytes.left(publicKeyByteCount - 1).toBase64()), false},
      {"one byte more", QString::fromLatin1((bytes + "x").toBase64()), false},
      {"URL-safe alphabet", QString(canonical).replace('+', '-').replace('/', '_'), false},
      {"a tab inside", canonical.left(10) + "\t" + canonical.mid(10), false},
      {"a character outside Latin-1", canonical.left(10) + QChar(0x0410) + canonical.mid(11), false},
      {"empty", QString(), false},
  };
  for (const Case& c : cases) {
    // A result must equal the canonical text itself; normalisation may only take away armour and
    // line breaks, never change the key.
    const std::optional<QString> key = canonicalPublicKey(c.text);
    EXPECT_EQ(key.has_value(), c.accepted) << c.what;
    if (key) {
      EXPECT_EQ(*key, canonical) << c.what;
    }
  }
}

TEST(Fingerprint, CellsAreConsecutivePairs) {
  const QString fp = receiverFingerprint(key);
  // Cell n is the pair of hex characters at offset 2n. Cell 5 therefore starts at offset 10, and
  // cell 31 is the last pair of the 64 characters.
  EXPECT_EQ(fingerprintCell(fp, 0), fp.left(2));
  EXPECT_EQ(fingerprintCell(fp, 5), fp.mid(10, 2));
  EXPECT_EQ(fingerprintCell(fp, 31), fp.right(2));
}

}  // namespace
}  // namespace palvex
