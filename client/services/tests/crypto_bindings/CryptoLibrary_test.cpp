// The binding against the real vorn_crypto_ffi: one transfer's identity, encryption and
// decryption, and the error classes the library's codes become.

#include <format/ErrorMessage.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QTimer>

#include "RunTask.h"
#include "api/PersistentCookieJar.h"
#include "crypto_bindings/CryptoBindings.h"
#include "platform/user_protection.h"

namespace palvex {
namespace {

using test::runSync;

// Fills the buffer from the index, so the content differs along the file and a misplaced chunk
// after decryption would show as a mismatch. Example: i = 1 gives 7919 >> 3 = 989, kept as the
// byte 989 − 768 = 221.
QByteArray sample(qsizetype size) {
  QByteArray data(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) {
    data[i] = char((i * 7919) >> 3);
  }
  return data;
}

class CryptoLibraryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: selects the real library file and initialises it before any
  // test.
  static void SetUpTestSuite() {
    testing::useCryptoLibraryFile(QStringLiteral(VORN_LIBRARY_PATH));
    initCryptoLibrary();
  }
};

TEST_F(CryptoLibraryTest, OneTransferFromIdentityToPlainFile) {
  QTemporaryDir dir;
  const QString input = dir.filePath(QStringLiteral("report.pdf"));
  // 3 MiB plus 17 bytes, so the input does not end on a whole mebibyte.
  const QByteArray content = sample(3 * 1024 * 1024 + 17);
  {
    QFile file(input);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  const QString outFolder = dir.filePath(QStringLiteral("enc"));
  const QString saveFolder = dir.filePath(QStringLiteral("save"));
  QDir().mkpath(outFolder);
  QDir().mkpath(saveFolder);

  const Identity identity = runSync(registerIdentity(QStringLiteral("transfer-1")));
  EXPECT_EQ(identity.id, QStringLiteral("transfer-1"));
  // The key's length matches the 2092 characters the token store test keeps whole.
  EXPECT_EQ(identity.publicKey.size(), 2092);
  EXPECT_EQ(runSync(getPublicKey(QStringLiteral("transfer-1"))), identity.publicKey);
  EXPECT_TRUE(runSync(hasIdentity(QStringLiteral("transfer-1"))));
  EXPECT_FALSE(runSync(hasIdentity(QStringLiteral("transfer-unknown"))));
  // Registering an id that already exists raises the internal-error class (code 9).
  EXPECT_THROW(runSync(registerIdentity(QStringLiteral("transfer-1"))), CryptoInternalException);

  // The event loop keeps turning while the strand encrypts.
  int ticks = 0;
  // The ticker fires only if the event loop runs during runSync, so ticks > 0 shows encryption did
  // not block the calling thread's loop.
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(1);
  const EncryptedFile encrypted = runSync(encryptFile(identity.publicKey, input, outFolder));
  ticker.stop();
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(QFile::exists(encrypted.scrt)) << encrypted.toString().toStdString();
  EXPECT_TRUE(QFile::exists(encrypted.hyb));

  const DecryptedFile decrypted =
      runSync(decryptFile(encrypted.scrt, encrypted.hyb, QStringLiteral("transfer-1"), saveFolder));
  QFile plain(decrypted.path);
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly)) << decrypted.toString().toStdString();
  // The decrypted bytes must match the original content exactly.
  EXPECT_TRUE(plain.readAll() == content);

  // Decryption consumed the identity.
  EXPECT_THROW(runSync(destroyIdentity(QStringLiteral("transfer-1"))), CryptoIdentityNotFoundException);
}

TEST_F(CryptoLibraryTest, FailuresCarryTheLibraryMessage) {
  QTemporaryDir dir;
  const QString input = dir.filePath(QStringLiteral("a.txt"));
  QFile file(input);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("hello");
  file.close();

  const Identity identity = runSync(registerIdentity(QStringLiteral("transfer-2")));
  // Wrapping the key in PEM header lines adds dashes and newlines, which base64 decoding rejects.
  const QString armoured = QStringLiteral("-----BEGIN PUBLIC KEY-----\n") + identity.publicKey +
                           QStringLiteral("\n-----END PUBLIC KEY-----");
  try {
    runSync(encryptFile(armoured, input, dir.path()));
    FAIL() << "an armoured key was accepted";
  } catch (const CryptoInternalException& e) {
    EXPECT_EQ(e.errorCode(), 9);
    // errorMessageOf yields the library's text alone, without the code prefix that toString adds.
    EXPECT_EQ(errorMessageOf(e), QStringLiteral("Internal error: invalid base64 character"));
  }
  try {
    runSync(getPublicKey(QStringLiteral("transfer-missing")));
    FAIL();
  } catch (const CryptoIdentityNotFoundException& e) {
    EXPECT_EQ(e.errorCode(), 4);
    EXPECT_FALSE(e.message().isEmpty());
  }
  // A missing input file maps to its own exception class.
  EXPECT_THROW(runSync(encryptFile(identity.publicKey, dir.filePath(QStringLiteral("missing.bin")), dir.path())),
               CryptoFileNotFoundException);
  runSync(destroyIdentity(QStringLiteral("transfer-2")));
  // After destroyIdentity the identity is gone, so hasIdentity returns false instead of throwing.
  EXPECT_FALSE(runSync(hasIdentity(QStringLiteral("transfer-2"))));
}

TEST_F(CryptoLibraryTest, SealsForTheUserAndRefusesAnAlteredBlob) {
  // The explicit length of 18 keeps the bytes after the embedded NUL: 16 text characters, then
  // 0x00 and 0xff.
  const QByteArray data("jwt=abc; Path=/\n\0\xff", 18);
  const QByteArray blob = sealForUser(data);
  // The sealed blob must not contain the plaintext.
  EXPECT_FALSE(blob.contains("jwt=abc"));
  EXPECT_EQ(openForUser(blob), data);
  // An empty input survives sealing and opening as an empty array.
  EXPECT_EQ(openForUser(sealForUser(QByteArray())), QByteArray());
  QByteArray altered = blob;
  // Flips the lowest bit of the last byte, so opening must fail.
  altered[altered.size() - 1] = char(altered[altered.size() - 1] ^ 1);
  try {
    openForUser(altered);
    FAIL() << "an altered blob opened";
  } catch (const CryptoPlatformException& e) {
    EXPECT_EQ(e.errorCode(), 8);
    EXPECT_EQ(e.message(), QStringLiteral("Platform storage error: CryptUnprotectData failed"));
  }
}

// Before the jar sealed through the library's C ABI it called the library's platform layer
// directly, linked into the program; the files it left behind are still this user's cookies.
TEST_F(CryptoLibraryTest, CookieJarOpensTheFileOfTheJarThatLinkedTheLibrary) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Palvex/.cookies"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QByteArray text = "jwt=abc; secure; HttpOnly; path=/; domain=127.0.0.1\n";
  // Seals the cookie text through the library's platform layer into the default user key folder,
  // then writes the blob where PersistentCookieJar expects its file.
  const auto blob = vorn::platform::protect_for_user(
      std::span(reinterpret_cast<const std::uint8_t*>(text.constData()), std::size_t(text.size())),
      vorn::platform::default_user_key_folder());
  ASSERT_TRUE(blob.has_value());
  {
    QFile file(QDir(folder).filePath(QStringLiteral("cookies")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(blob->data()), qint64(blob->size()));
  }
  PersistentCookieJar jar(folder);
  jar.load();
  const QList<QNetworkCookie> sent = jar.cookiesForUrl(QUrl(QStringLiteral("https://127.0.0.1:8443/api/user/profile")));
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent.first().name(), "jwt");
  EXPECT_EQ(sent.first().value(), "abc");
}

}  // namespace
}  // namespace palvex
