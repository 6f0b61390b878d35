#include "transfer/Fingerprint.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace palvex {
namespace {

const QString key = QStringLiteral("TUxLRU0tMTAyNC1wdWJsaWMta2V5LWJ5dGVz+/A=");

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

TEST(Fingerprint, CellsAreConsecutivePairs) {
    const QString fp = receiverFingerprint(key);
    EXPECT_EQ(fingerprintCell(fp, 0), fp.left(2));
    EXPECT_EQ(fingerprintCell(fp, 5), fp.mid(10, 2));
    EXPECT_EQ(fingerprintCell(fp, 31), fp.right(2));
}

}  // namespace
}  // namespace palvex
