// One transfer from end to end between two signed-in clients of one process, each with its own
// profile, cookie folder, protected store (the Secret Service) and state stores, through a real
// devservice over HTTPS and the real crypto library; then the failure roads against the same
// service with its fault injection.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <set>

#include "api/ServiceApi.h"
#include "api/Session.h"
#include "crypto_bindings/CryptoBindings.h"
#include "state/StoreContainer.h"
#include "support/TransferHarness.h"
#include "transfer/ContainerTransferStores.h"
#include "transfer/Fingerprint.h"

namespace palvex::transfer_test {
namespace {

using devservice_testing::DevService;

// 1024 × 1024 bytes; test sizes are built from it, so 25 * MiB + 7 is 26214407 bytes and 12 * MiB
// is 12582912.
constexpr qint64 MiB = 1048576;

// Compact JSON text, with no spaces or newlines, used as the body of an injected fault answer,
// e.g. {"message":"Not enough tokens"}.
std::string json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A signed-in application as the program builds it: a state-store container of its own and the
// transfer engine over it.
class App {
 public:
  // Each App gets the profile "e2e-NAME", so alice and bob keep separate profiles. Sign-in runs in
  // order: the password login yields a loginToken, then the service's TOTP code for the same name
  // is verified with it. Only that second answer's token and refreshToken are saved as the
  // session.
  App(DevService& service, const QString& name, const QString& password) : name_(name) {
    StoreContainer::Options options;
    ServiceSettings settings;
    settings.serviceBaseUrl = QUrl(QString::fromStdString(service.origin()));
    settings.caFile = QString::fromStdString(service.caFile());
    settings.profile = "e2e-" + name;
    options.settings = settings;
    container = std::make_unique<StoreContainer>(options);
    // The engine reads its stores from this container, so it sees the same session and transfer
    // lists as the container's providers.
    engine = std::make_unique<TransferEngine>(std::make_shared<ContainerTransferStores>(*container));

    ApiClient& api = container->apiClientProvider().read();
    const QJsonObject login = run(loginWithPassword(api, name, password));
    const QString code = QString::fromStdString(service.totpCode(name.toStdString()));
    const QJsonObject totp = run(verifyTotp(api, login.value("loginToken").toString(), code));
    run(container->authControllerProvider().read().saveSession(Session{name, totp.value("token").toString()},
                                                               totp.value("refreshToken").toString()));
    // Signed in for the stores once the session store holds the session again, as the
    // pages that watch it see it after a sign-in.
    EXPECT_TRUE(run(container->sessionProvider().future()).has_value());
    run(api.refreshCsrfToken());
  }

  const QString& name() const { return name_; }
  ApiClient& api() { return container->apiClientProvider().read(); }
  // Read through the same API client; the token-refusal test compares it before and after to prove
  // nothing stayed charged.
  qint64 balance() { return run(fetchBalance(api())); }

  // Declared before engine, so it is destroyed after it; the engine's stores refer to *container
  // and must not outlive it.
  std::unique_ptr<StoreContainer> container;
  std::unique_ptr<TransferEngine> engine;

 private:
  QString name_;
};

// Duplicate ids collapse and entries without transferId add an empty string, so count(id) is only
// 0 or 1.
std::set<QString> transferIds(const QJsonArray& list) {
  std::set<QString> ids;
  for (const QJsonValue& v : list) ids.insert(v.toObject().value("transferId").toString());
  return ids;
}

class TransferEndToEnd : public ::testing::Test {
 protected:
  // Built once for the whole suite, so the service, accounts and stores carry over from test to
  // test. Each test therefore works only with the transfer id it requests itself.
  static void SetUpTestSuite() {
    useBuiltCryptoLibrary();
    devservice_testing::Options options;
    options.faults = true;
    options.users = {{"alice", "alice-e2e-password", 100000}, {"bob", "bob-e2e-password", 100}};
    service = new DevService(options);
    alice = new App(*service, "alice", "alice-e2e-password");
    bob = new App(*service, "bob", "bob-e2e-password");
  }
  // Deleted in reverse order of creation: both apps go before the service they talk to.
  static void TearDownTestSuite() {
    delete bob;
    delete alice;
    delete service;
  }
  // Faults armed by an earlier test are cleared first. dir is fresh per test, because gtest builds
  // a new fixture object for each test.
  void SetUp() override {
    service->clearFaults();
    ASSERT_TRUE(dir.isValid());
  }
  QString path(const QString& name) const { return dir.path() + "/" + name; }
  // Both folders resolve through the environment main sets up, so they lie inside the run's own
  // home.
  static QString temp() { return QDir::tempPath(); }
  static QString documents() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

  // Requested by the sender, found in the receiver's pending list, accepted there.
  struct Accepted {
    QString id;
    QString fingerprint;  // as the receiver's page shows it
  };
  // Alice requests, bob refreshes his pending list, which must hold the id, then accepts at once.
  // The host must record exactly MarkBusy then MarkAccepted. fingerprint stays empty if no
  // MarkAccepted arrived, which the first test's 64-character check catches.
  Accepted requestAndAccept() {
    const QJsonObject answer = run(requestTransfer(alice->api(), bob->name()));
    const QString id = answer.value("transferId").toString();
    EXPECT_TRUE(transferIds(run(bob->container->pendingTransfersProvider().refresh())).count(id));
    Accepted a;
    a.id = id;
    auto host = std::make_shared<RecordingHost>();
    run(bob->engine->acceptTransfer(a.id, host, immediateAcceptDialog()));
    EXPECT_EQ(host->events, QStringList({"update:MarkBusy", "update:MarkAccepted"}));
    if (const auto* accepted = host->last<MarkAccepted>()) a.fingerprint = accepted->fingerprint;
    return a;
  }
  // The sender fetches the key and types the cells the receiver reads out.
  QString passChallenge(const Accepted& a) {
    auto host = std::make_shared<RecordingHost>();
    run(alice->engine->prepareFingerprintChallenge(a.id, host));
    const auto* applied = host->last<ApplyChallenge>();
    EXPECT_TRUE(applied);
    if (!applied) return {};
    // A copy: typing into the inputs records more page changes.
    const FingerprintChallenge challenge = applied->challenge;
    // Cells are typed in upper case from the receiver's fingerprint. The check below trims and
    // lowercases, so case alone never fails it. It compares against the fingerprint of the key the
    // service gave the sender, so a mismatch means the two sides hold different keys.
    for (int cell : challenge.challengeCells) {
      challenge.challengeInputs[cell]->setText(fingerprintCell(a.fingerprint, cell).toUpper());
    }
    for (int cell : challenge.challengeCells) {
      EXPECT_EQ(challenge.challengeInputs[cell]->text().trimmed().toLower(),
                fingerprintCell(challenge.fingerprint, cell));
    }
    // Empty when no challenge was applied; the EXPECT above has already failed in that case.
    return challenge.receiverPublicKey;
  }
  // Uploads a file named plain.dat; later tests assert that Received/plain.dat does not appear
  // after a failed download.
  QString uploadedTransfer(Accepted& a, qint64 size) {
    const QString key = passChallenge(a);
    writePatternFile(path("plain.dat"), size, 11);
    UploadRun up;
    sendFile(*alice->engine, a.id, path("plain.dat"), key, up);
    EXPECT_TRUE(up.host->events.contains("closePage")) << up.host->events.join(" | ").toStdString();
    return key;
  }

  static DevService* service;
  static App* alice;
  static App* bob;
  QTemporaryDir dir;
};

DevService* TransferEndToEnd::service = nullptr;
App* TransferEndToEnd::alice = nullptr;
App* TransferEndToEnd::bob = nullptr;

TEST_F(TransferEndToEnd, AFileTravelsFromSenderToReceiver) {
  Accepted a = requestAndAccept();
  ASSERT_EQ(a.fingerprint.size(), 64);
  const QString key = passChallenge(a);

  const qint64 size = 25 * MiB + 7;
  const QByteArray content = writePatternFile(path("holiday.mkv"), size, 5);
  UploadRun up;
  sendFile(*alice->engine, a.id, path("holiday.mkv"), key, up);
  ASSERT_TRUE(up.host->events.contains("closePage")) << up.host->events.join(" | ").toStdString();
  EXPECT_EQ(up.progressValues.size(), 3u);  // three pieces
  EXPECT_EQ(up.progressValues.back(), 1.0);
  // A successful upload leaves no palvex_upload_ staging folder in the run's temporary folder.
  EXPECT_TRUE(foldersWithPrefix(temp(), "palvex_upload_").isEmpty());

  const QJsonArray sent = run(alice->container->sentTransfersProvider().refresh());
  bool uploaded = false;
  // If the id were listed twice, the last entry would decide.
  for (const QJsonValue& t : sent) {
    if (t.toObject().value("transferId").toString() == a.id)
      uploaded = t.toObject().value("status").toString() == "uploaded";
  }
  EXPECT_TRUE(uploaded);

  DownloadRun down;
  down.folder = path("Received");
  downloadAndDecrypt(*bob->engine, a.id, down);
  EXPECT_TRUE(down.host->snackBars().isEmpty()) << down.host->events.join(" | ").toStdString();
  EXPECT_EQ(down.doneDialogFiles, std::vector<QString>{path("Received/holiday.mkv")});
  QFile plain(path("Received/holiday.mkv"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.size(), size);
  EXPECT_TRUE(plain.readAll() == content);
  // After a good download the receiver's identity for this transfer is gone and no palvex_temp_
  // folder is left in Documents.
  EXPECT_FALSE(run(hasIdentity(a.id)));
  EXPECT_TRUE(foldersWithPrefix(documents(), "palvex_temp_").isEmpty());
  // The public key file stays with the receiver.
  EXPECT_FALSE(foldersWithPrefix(temp(), "pubkey_").isEmpty());
}

TEST_F(TransferEndToEnd, UploadRefusedForTokensAtInitAndAtAPiece) {
  struct Case {
    const char* what;
    bool atInit;
  };
  // Each case makes its own request and file. For init, the fault is armed before sending. For a
  // piece, it is armed from onPhase when "Uploading file..." starts, and it matches any
  // upload-chunked path.
  for (const Case c : {Case{"init answered 402", true}, Case{"a piece answered 402", false}}) {
    SCOPED_TRACE(c.what);
    Accepted a = requestAndAccept();
    const QString key = passChallenge(a);
    writePatternFile(path("big.dat"), 12 * MiB, 6);
    // Taken before any upload starts; equal afterwards means the refusal left the sender's tokens
    // unchanged.
    const qint64 before = alice->balance();
    // Captures c by reference; it is used only within the current iteration.
    const auto fault = [&] {
      service->injectFault({c.atInit ? "/api/transfer/upload-chunked/init" : "/api/transfer/upload-chunked/*", "POST",
                            1, 402, json({{"message", "Not enough tokens"}}), "application/json"});
    };
    if (c.atInit) fault();
    UploadRun up;
    up.onPhase = [&](const QString& phase) {
      if (!c.atInit && phase == "Uploading file...") fault();
    };
    sendFile(*alice->engine, a.id, path("big.dat"), key, up);
    EXPECT_EQ(up.host->snackBars(), QStringList({"snack:F44336:4s:Insufficient tokens for this upload."}));
    EXPECT_FALSE(up.host->events.contains("closePage"));
    EXPECT_TRUE(foldersWithPrefix(temp(), "palvex_upload_").isEmpty());
    EXPECT_EQ(alice->balance(), before);  // nothing charged, or the abort refunded it
  }
}

// The fault targets only the GET of this transfer's download path. The run must end with one red
// 10-second snack and MarkIdle last. It must also leave no identity, temp folder or output file.
TEST_F(TransferEndToEnd, ConnectionCutMidDownloadEndsTheRunAndTheIdentity) {
  Accepted a = requestAndAccept();
  uploadedTransfer(a, 3 * MiB);
  service->injectFault({"/api/transfer/download/" + a.id.toStdString(), "GET", 1, 0, "", "", 0, true});
  DownloadRun down;
  down.folder = path("Received");
  downloadAndDecrypt(*bob->engine, a.id, down);
  ASSERT_EQ(down.host->snackBars().size(), 1);
  EXPECT_TRUE(down.host->snackBars()[0].startsWith("snack:F44336:10s:"));
  EXPECT_EQ(down.host->events.last(), "update:MarkIdle");
  EXPECT_FALSE(run(hasIdentity(a.id)));
  EXPECT_TRUE(foldersWithPrefix(documents(), "palvex_temp_").isEmpty());
  EXPECT_FALSE(QFile::exists(path("Received/plain.dat")));
}

TEST_F(TransferEndToEnd, TamperedPackageShowsTheIntegrityErrorAndASecondAttemptFindsNoIdentity) {
  Accepted a = requestAndAccept();
  // Snapshot taken before the upload; removing it from the later list isolates the one new
  // package.
  const QStringList before = storedPackages(*service);
  uploadedTransfer(a, 2 * MiB);
  QStringList stored = storedPackages(*service);
  for (const QString& p : before) stored.removeAll(p);
  ASSERT_EQ(stored.size(), 1);
  {
    QFile package(stored[0]);
    ASSERT_TRUE(package.open(QIODevice::ReadWrite));
    package.seek(MiB);
    char byte = 0;
    ASSERT_TRUE(package.getChar(&byte));
    package.seek(MiB);
    package.putChar(char(byte ^ 0x01));
  }
  DownloadRun first;
  first.folder = path("Received");
  downloadAndDecrypt(*bob->engine, a.id, first);
  ASSERT_EQ(first.host->snackBars().size(), 1);
  // The tampering surfaces during decryption, not during download.
  EXPECT_EQ(first.phases.last(), "Decrypting file...");
  EXPECT_FALSE(QFile::exists(path("Received/plain.dat")));

  // The first failure already removed the identity, so the retry stops with "Identity not found:
  // ID" and still writes nothing.
  DownloadRun second;
  second.folder = path("Received");
  downloadAndDecrypt(*bob->engine, a.id, second);
  EXPECT_EQ(second.host->snackBars(), QStringList({"snack:F44336:10s:Identity not found: " + a.id}));
  EXPECT_FALSE(QFile::exists(path("Received/plain.dat")));
  EXPECT_TRUE(foldersWithPrefix(documents(), "palvex_temp_").isEmpty());
}

}  // namespace
}  // namespace palvex::transfer_test

// home is created before HOME changes, so it lies under the real temporary folder. Being declared
// before app, it is destroyed last, after the tests have returned.
int main(int argc, char** argv) {
  // A home of its own: its Documents folder does not exist yet, and the temporary folders
  // that the run checks are its own.
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
  // With XDG_DOCUMENTS_DIR unset, the Documents location falls back under the new HOME, where it
  // does not exist yet.
  qunsetenv("XDG_DOCUMENTS_DIR");
  qunsetenv("APPDATA");
  QDir().mkpath(home.path() + "/tmp");
  // TMPDIR points into home so QDir::tempPath() and the prefix checks see only this run's folders.
  qputenv("TMPDIR", (home.path() + "/tmp").toUtf8());
  // Windows reads its temporary folder from these.
  qputenv("TMP", QDir::toNativeSeparators(home.path() + "/tmp").toUtf8());
  qputenv("TEMP", QDir::toNativeSeparators(home.path() + "/tmp").toUtf8());
  // The environment is set before QCoreApplication and before any test, so every path lookup sees
  // it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
