// The token store on the platform's protected store (the Secret Service, or the Credential Manager
// on Windows), and the session rules on top of it.

#include "api/TokenStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "RunTask.h"
#include "api/Session.h"

namespace palvex {
namespace {

using test::runSync;

#if defined(Q_OS_WIN)
// Every Windows user has a Credential Manager.
bool keyringExpected() { return true; }
#else
// On other systems the keyring tests run only when PALVEX_KEYRING_SESSION is set, whatever its
// value. The unreachable-store test below runs exactly when it is not set.
bool keyringExpected() { return qEnvironmentVariableIsSet("PALVEX_KEYRING_SESSION"); }
#endif

// The first TokenStore and its backend are dropped at the closing brace before a new pair reads,
// so the values must come back from the platform store and not from an object in memory.
TEST(KeychainTokenStore, EntriesOutliveTheStoreObjectAndSignOutKeepsPublicKeys) {
  if (!keyringExpected()) {
    GTEST_SKIP() << "needs the private keyring of scripts/with-keyring";
  }
  // The process id in the service name keeps concurrent test runs from reading or clearing each
  // other's entries.
  const QString service = QStringLiteral("palvex-test-%1").arg(QCoreApplication::applicationPid());
  {
    TokenStore store(std::make_shared<PlatformSecureStore>(service));
    runSync(store.saveJwtToken(QStringLiteral("jwt-1")));
    runSync(store.saveRefreshToken(QStringLiteral("refresh-1")));
    runSync(store.saveUsername(QStringLiteral("alice")));
    runSync(store.saveReceiverPublicKey(QStringLiteral("t-7"), QStringLiteral("KEY\nWITH LINES")));
  }
  TokenStore reopened(std::make_shared<PlatformSecureStore>(service));
  const auto session = runSync(loadSession(reopened));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->username, QStringLiteral("alice"));
  EXPECT_EQ(session->token, QStringLiteral("jwt-1"));

  // clearTokens removes the JWT, the username and the refresh token, but leaves the receiver's
  // public key in place.
  runSync(reopened.clearTokens());
  EXPECT_EQ(runSync(reopened.readJwtToken()), std::nullopt);
  EXPECT_EQ(runSync(reopened.readUsername()), std::nullopt);
  // The refresh token is checked through the raw backend by its key name, the same name the
  // session tests below seed directly.
  EXPECT_EQ(runSync(reopened.backend().read(QStringLiteral("refresh_token"))), std::nullopt);
  EXPECT_EQ(runSync(reopened.backend().read(QStringLiteral("pubkey_t-7"))), QStringLiteral("KEY\nWITH LINES"));
  // With the JWT and username gone, loadSession finds no session.
  EXPECT_EQ(runSync(loadSession(reopened)), std::nullopt);
  // Clearing again finds nothing to delete and still succeeds.
  EXPECT_NO_THROW(runSync(reopened.clearTokens()));
  // The public key survives clearTokens, so it is removed by hand to leave nothing of this run in
  // the platform store.
  runSync(reopened.backend().remove(QStringLiteral("pubkey_t-7")));
}

// The longest texts the program keeps: a receiver's public key (its 1568 bytes in base64) and a
// token as long as one credential holds on Windows. One longer is refused whole, never cut.
TEST(KeychainTokenStore, TheLongestKeysAndTokensAreKeptWhole) {
  if (!keyringExpected()) {
    GTEST_SKIP() << "needs the private keyring of scripts/with-keyring";
  }
  // A prefix distinct from the first test's service name keeps the two tests' entries apart.
  const QString service = QStringLiteral("palvex-test-long-%1").arg(QCoreApplication::applicationPid());
  PlatformSecureStore store(service);
  // Worked size: 1568 bytes form 523 groups of three (the last one padded), and each group becomes
  // 4 characters, giving 523 × 4 = 2092. The assertion below guards that arithmetic.
  const QString publicKey = QString::fromLatin1(QByteArray(1568, '\x5a').toBase64());
  ASSERT_EQ(publicKey.size(), 2092);
  const QString longestToken(2560, QLatin1Char('t'));
  // Both values go to the same key, so the second write overwrites a shorter value with a longer
  // one.
  for (const QString& value : {publicKey, longestToken}) {
    runSync(store.write(QStringLiteral("long"), value));
    EXPECT_EQ(runSync(store.read(QStringLiteral("long"))), value);
  }
#if defined(Q_OS_WIN)
  EXPECT_THROW(runSync(store.write(QStringLiteral("long"), longestToken + QLatin1Char('t'))), SecureStoreError);
  EXPECT_EQ(runSync(store.read(QStringLiteral("long"))), longestToken);
#endif
  // Removes the test key so the platform store is left as it was found.
  runSync(store.remove(QStringLiteral("long")));
}

#if !defined(Q_OS_WIN)
// Runs only without a keyring session. Saving must fail with SecureStoreError instead of falling
// back to storage in the clear.
TEST(KeychainTokenStore, WithoutASecretServiceItFailsAndStoresNothingInTheClear) {
  if (keyringExpected()) {
    GTEST_SKIP() << "runs without any session bus";
  }
  TokenStore store(std::make_shared<PlatformSecureStore>(QStringLiteral("palvex-unreachable")));
  try {
    runSync(store.saveJwtToken(QStringLiteral("secret-token")));
    FAIL() << "saved without a protected store";
  } catch (const SecureStoreError& e) {
    // The message must name the protected store so the user sees why the save failed.
    EXPECT_NE(std::string(e.what()).find("protected store"), std::string::npos) << e.what();
  }
  // A read also throws instead of returning nullopt, so a missing store is not mistaken for a
  // signed-out user.
  EXPECT_THROW(runSync(store.readJwtToken()), SecureStoreError);
}
#endif

// A store whose writes of one key fail, for the failure paths of the session operations.
class FailingBackend : public MemoryBackend {
 public:
  // Stays empty until a test sets it, so by default no key is refused.
  QString failingKey;
  // Throws before delegating, so the refused key keeps whatever value it held before.
  QCoro::Task<void> write(QString key, QString value) override {
    if (key == failingKey) {
      throw SecureStoreError("store refused " + key.toStdString());
    }
    co_await MemoryBackend::write(key, value);
  }
  // Removal of the failing key is refused in the same way, so delete paths can be made to fail
  // too.
  QCoro::Task<void> remove(QString key) override {
    if (key == failingKey) {
      throw SecureStoreError("store refused " + key.toStdString());
    }
    co_await MemoryBackend::remove(key);
  }
};

TEST(SessionRules, LoadSessionNeedsBothKeysAndTakesEmptyTextsAsPresent) {
  struct Case {
    std::optional<QString> jwt;
    std::optional<QString> username;
    bool session;
  };
  // The last case shows an empty JWT text still counts as present and yields a session with an
  // empty token.
  const Case cases[] = {
      {QStringLiteral("t"), QStringLiteral("u"), true}, {QStringLiteral("t"), std::nullopt, false},
      {std::nullopt, QStringLiteral("u"), false},       {std::nullopt, std::nullopt, false},
      {QString(""), QStringLiteral("u"), true},
  };
  for (const Case& c : cases) {
    // A fresh MemoryBackend for each case keeps entries from one row out of the next.
    auto backend = std::make_shared<MemoryBackend>();
    if (c.jwt) {
      // Entries are seeded straight into the backend's map under their key names, bypassing
      // TokenStore's save methods.
      backend->entries()->insert("jwt_token", *c.jwt);
    }
    if (c.username) {
      backend->entries()->insert("username", *c.username);
    }
    TokenStore store(backend);
    const auto session = runSync(loadSession(store));
    EXPECT_EQ(session.has_value(), c.session);
    // A session exists only in rows where both optionals are set, so dereferencing them here is
    // valid.
    if (session) {
      EXPECT_EQ(session->token, *c.jwt);
      EXPECT_EQ(session->username, *c.username);
    }
  }
}

TEST(SessionRules, SaveSessionKeepsAnEarlierRefreshTokenAndInvalidatesOnlyOnSuccess) {
  auto backend = std::make_shared<FailingBackend>();
  backend->entries()->insert("refresh_token", "old-refresh");
  int invalidations = 0;
  // The first callback builds a new TokenStore on the shared backend each time it runs. The third
  // counts invalidations. The second and fourth are left empty.
  AuthController controller(
      {[&] { return std::make_shared<TokenStore>(backend); }, nullptr, [&] { ++invalidations; }, {}});
  // Passing nullopt for the refresh token leaves the earlier "old-refresh" in place instead of
  // erasing it.
  runSync(controller.saveSession(Session{"alice", "jwt-a"}, std::nullopt));
  EXPECT_EQ(backend->entries()->value("refresh_token"), QStringLiteral("old-refresh"));
  EXPECT_EQ(backend->entries()->value("jwt_token"), QStringLiteral("jwt-a"));
  EXPECT_EQ(backend->entries()->value("username"), QStringLiteral("alice"));
  EXPECT_EQ(invalidations, 1);

  // A given refresh token replaces the stored one.
  runSync(controller.saveSession(Session{"bob", "jwt-b"}, QStringLiteral("new-refresh")));
  EXPECT_EQ(backend->entries()->value("refresh_token"), QStringLiteral("new-refresh"));
  EXPECT_EQ(invalidations, 2);

  // From here on, writes of the username throw.
  backend->failingKey = QStringLiteral("username");
  EXPECT_THROW(runSync(controller.saveSession(Session{"carol", "jwt-c"}, std::nullopt)), SecureStoreError);
  // The JWT is written before the username, so after the failure the store holds jwt-c next to the
  // earlier username bob.
  EXPECT_EQ(backend->entries()->value("jwt_token"), QStringLiteral("jwt-c"));
  // The count stays at 2: invalidation runs only when the whole save succeeded.
  EXPECT_EQ(invalidations, 2);
}

TEST(SessionRules, DeleteCookieFolderIgnoresAMissingFolder) {
  // A path that does not exist and an empty path both return without throwing.
  EXPECT_NO_THROW(deleteCookieFolder(QStringLiteral("/nonexistent/palvex/.cookies")));
  EXPECT_NO_THROW(deleteCookieFolder(QString()));
}

}  // namespace
}  // namespace palvex
