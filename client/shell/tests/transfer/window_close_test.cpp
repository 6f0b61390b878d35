// Closing the window while a transfer runs: the window goes at once, the transfer ends as a
// failure would (the service hears of an abandoned upload, folders go, the identity ends), and
// only then does the window close for good. Against a real devservice and crypto library.

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "api/ServiceApi.h"
#include "app/AppRoot.h"
#include "app/CloseGuard.h"
#include "crypto_bindings/CryptoBindings.h"
#include "state/StoreContainer.h"
#include "support/TransferHarness.h"
#include "transfer/TransferCommon.h"

using namespace palvex;
using namespace palvex::transfer_test;

namespace {

constexpr qint64 MiB = 1048576;
constexpr int waitMs = 60000;

// Turns a task without a result into one that yields true, so it can be passed to run like the
// calls that return values.
QCoro::Task<bool> voidAsBool(QCoro::Task<void> task) {
  co_await task;
  co_return true;
}

// One application window with its own stores, signed in as `user`, with the guard that the
// program installs.
struct Window {
  QWidget window;
  std::unique_ptr<StoreContainer> stores;
  CloseGuard* guard = nullptr;
  QString temporaryFolder, documentsFolder;
};

}  // namespace

class WindowCloseTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void closesAtOnceWithoutATransfer();
  void closeDuringAnUpload();
  void closeDuringADownload_data();
  void closeDuringADownload();

 private:
  void open(Window& w, const devservice_testing::User& user, double diskMiBPerSecond = 0);
  qint64 balanceOf(Client& client) { return run(fetchBalance(client.api())); }

  QTemporaryDir work_;
  std::unique_ptr<devservice_testing::DevService> service_;
  devservice_testing::Options options_;
  std::unique_ptr<Client> alice_, bob_;
};

void WindowCloseTest::initTestCase() {
  QVERIFY(work_.isValid());
  useBuiltCryptoLibrary();
  // Faults are enabled so the tests can hold service calls with injectFault. Alice gets a large
  // balance because each upload is charged to it.
  options_.faults = true;
  options_.users = {{"alice", "alice-password", 100000}, {"bob", "bob-password", 100}};
  service_ = std::make_unique<devservice_testing::DevService>(options_);
  alice_ = std::make_unique<Client>(*service_, options_.users[0], std::make_shared<MemoryBackend>());
  bob_ = std::make_unique<Client>(*service_, options_.users[1], std::make_shared<MemoryBackend>());
  alice_->signIn();
  bob_->signIn();
}

void WindowCloseTest::cleanupTestCase() {
  // The clients go before the service they talk to.
  bob_.reset();
  alice_.reset();
  service_.reset();
}

// Builds stores whose token secrets are kept in memory, engine folders and the guarded window. The
// window is then signed in through the login and TOTP calls, and the token, user name and CSRF
// token are stored.
void WindowCloseTest::open(Window& w, const devservice_testing::User& user, double diskMiBPerSecond) {
  const QString name = QString::fromStdString(user.name);
  StoreContainer::Options options;
  ServiceSettings settings;
  settings.serviceBaseUrl = QUrl(QString::fromStdString(service_->origin()));
  settings.caFile = QString::fromStdString(service_->caFile());
  // Names the profile after the user with "-window".
  settings.profile = name + "-window";
  options.settings = settings;
  options.secureStore = std::make_shared<MemoryBackend>();
  w.stores = std::make_unique<StoreContainer>(options);
  // The millisecond timestamp gives each window of the run fresh folders, so the folder checks
  // after a close see only that window's leftovers.
  w.temporaryFolder = work_.filePath(name + "-tmp-" + QString::number(QDateTime::currentMSecsSinceEpoch()));
  w.documentsFolder = w.temporaryFolder + "-documents";
  QDir().mkpath(w.temporaryFolder);
  TransferEngineOptions engine;
  engine.temporaryFolder = w.temporaryFolder;
  engine.documentsFolder = w.documentsFolder;
  // A positive rate slows the writes that extraction waits on, so a download can still be in
  // progress when the close comes.
  if (diskMiBPerSecond > 0) engine.extractAfterWrite = throttledWriter(diskMiBPerSecond);
  engine.abortTimeout = std::chrono::seconds(30);  // the bound has tests of its own
  setTransferEngineOptions(*w.stores, engine);
  auto* layout = new QVBoxLayout(&w.window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new AppRoot(*w.stores, &w.window));
  w.guard = new CloseGuard(&w.window, *w.stores);
  w.window.resize(450, 800);
  w.window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w.window));

  ApiClient& api = w.stores->apiClientProvider().read();
  TokenStore& tokens = w.stores->tokenStoreProvider().read();
  const QJsonObject first = run(loginWithPassword(api, name, QString::fromStdString(user.password)));
  const QString code = QString::fromStdString(service_->totpCode(user.name));
  const QJsonObject second = run(verifyTotp(api, first.value("loginToken").toString(), code));
  run(voidAsBool(tokens.saveJwtToken(second.value("token").toString())));
  run(voidAsBool(tokens.saveUsername(name)));
  run(voidAsBool(api.refreshCsrfToken()));
}

// With nothing running, close() accepts at once, the window hides, and the guard emits closed
// once.
void WindowCloseTest::closesAtOnceWithoutATransfer() {
  Window w;
  open(w, options_.users[0]);
  QSignalSpy closed(w.guard, &CloseGuard::closed);
  QVERIFY(w.window.close());
  QVERIFY(!w.window.isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
}

// Closes Alice's window mid-upload. close() refuses but hides the window, and the guard emits
// closed only after the upload has ended as a failure. By then the charge is refunded, the upload
// folders are gone and no transfer runs.
void WindowCloseTest::closeDuringAnUpload() {
  Window w;
  open(w, options_.users[0]);
  const QString id = requestTransfer(*alice_, *bob_);
  accept(*bob_, id);
  const auto challenge = prepareChallenge(*alice_, id);
  QVERIFY(challenge);
  writePatternFile(work_.filePath("upload.bin"), 25 * MiB, 7);
  const qint64 before = balanceOf(*alice_);

  auto host = std::make_shared<RecordingHost>();
  auto progress = std::make_shared<ProgressNotifier>();
  QStringList phases;
  QObject context;
  bool uploading = false;
  // The builder returns no widget and serves only to learn the phase. Faults are injected once
  // uploading starts, so the earlier phases run without them.
  UploadDialogBuilder build = [&](std::shared_ptr<ProgressNotifier>, std::shared_ptr<TextNotifier> phase) {
    QObject::connect(phase.get(), &TextNotifier::changed, &context, [&](const QString& text) {
      if (text != "Uploading file...") return;
      // Held at the service, so the close comes while the first piece is on its way.
      service_->injectFault({"/api/transfer/upload-chunked/abort", "POST", 1, 0, "", "", 1});
      service_->injectFault({"/api/transfer/upload-chunked/*", "POST", 1, 0, "", "", 60000});
      uploading = true;
    });
    return static_cast<QWidget*>(nullptr);
  };
  QCoro::Task<void> upload = transferEngineOf(*w.stores).sendFile(id, work_.filePath("upload.bin"),
                                                                  challenge->receiverPublicKey, progress, host, build);
  QTRY_VERIFY_WITH_TIMEOUT(uploading, waitMs);
  // A drop in the balance shows the service has charged for the upload, so the close comes after
  // that point.
  QTRY_COMPARE_WITH_TIMEOUT(balanceOf(*alice_) < before, true, waitMs);

  QSignalSpy closed(w.guard, &CloseGuard::closed);
  QVERIFY(!w.window.close());
  QVERIFY(!w.window.isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
  // Faults are cleared only after closed has fired, so their holding never blocks the abort the
  // close started.
  service_->clearFaults();
  QVERIFY(upload.isReady());
  QTRY_COMPARE_WITH_TIMEOUT(balanceOf(*alice_), before, waitMs);  // the service took it back and refunded it
  QVERIFY(foldersWithPrefix(w.temporaryFolder, "palvex_upload_").isEmpty());
  QVERIFY(!transferEngineOf(*w.stores).hasRunningTransfers());
}

void WindowCloseTest::closeDuringADownload_data() {
  QTest::addColumn<bool>("duringDecryption");
  QTest::newRow("while the package arrives") << false;
  QTest::newRow("during the decryption") << true;
}

// Runs twice: closing while the package arrives, and closing once decryption starts. Either way
// the guard emits closed once the download task has finished, Bob's identity for the transfer is
// gone, and no palvex_temp_ folders remain.
void WindowCloseTest::closeDuringADownload() {
  QFETCH(bool, duringDecryption);
  Window w;
  // A disk slow enough that the close comes while the package still arrives.
  open(w, options_.users[1], duringDecryption ? 0 : 4);
  const QString id = requestTransfer(*alice_, *bob_);
  accept(*bob_, id);
  const auto challenge = prepareChallenge(*alice_, id);
  QVERIFY(challenge);
  writePatternFile(work_.filePath("download.bin"), 12 * MiB, 8);
  UploadRun up;
  sendFile(alice_->engine(), id, work_.filePath("download.bin"), challenge->receiverPublicKey, up);
  // Alice's upload has finished, since its host saw the page close.
  QVERIFY(up.host->events.contains("closePage"));

  auto host = std::make_shared<RecordingHost>();
  auto progress = std::make_shared<ProgressNotifier>();
  auto statusText = std::make_shared<TextNotifier>();
  const QString folder = work_.filePath(QString("received-%1").arg(duringDecryption));
  QSignalSpy closed(w.guard, &CloseGuard::closed);
  QObject context;
  bool closeAsked = false;
  // closeAsked makes sure the close is asked only once, even though progress or phase signals keep
  // firing.
  const auto closeWindow = [&] {
    if (closeAsked) return;
    closeAsked = true;
    // From the event loop, as a click on the window's close button comes.
    QTimer::singleShot(0, &w.window, [&] {
      QVERIFY(!w.window.close());
      QVERIFY(!w.window.isVisible());
    });
  };
  QObject::connect(progress.get(), &ProgressNotifier::changed, &context, [&](double value) {
    // In the arrival case the close comes once progress is past 10% and still below 100%, while
    // the slow disk keeps the package arriving.
    if (!duringDecryption && value > 0.1 && value < 1.0) closeWindow();
  });
  DownloadDialogBuilder build = [&](std::shared_ptr<ProgressNotifier>, std::shared_ptr<TextNotifier>,
                                    std::shared_ptr<TextNotifier> phase) {
    QObject::connect(phase.get(), &TextNotifier::changed, &context, [&](const QString& text) {
      if (duringDecryption && text == "Decrypting file...") closeWindow();
    });
    return static_cast<QWidget*>(nullptr);
  };
  PickSaveFolder pick = [folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; };
  // The finished dialog builds no widget, so nothing waits for a click.
  DownloadDoneDialogBuilder done = [](QString, std::function<void()>) { return static_cast<QWidget*>(nullptr); };
  QCoro::Task<void> download =
      transferEngineOf(*w.stores).downloadAndDecrypt(id, progress, statusText, host, pick, build, done);

  QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
  QVERIFY(closeAsked);
  QVERIFY(download.isReady());
  QVERIFY(!run(hasIdentity(id)));
  QVERIFY(QDir(w.documentsFolder).entryList({"palvex_temp_*"}, QDir::Dirs).isEmpty());
  // A decryption cannot be stopped: what it finished is the whole file; an interrupted
  // download leaves none.
  QCOMPARE(QFile::exists(folder + "/download.bin"), duringDecryption);
}

QTEST_MAIN(WindowCloseTest)
#include "window_close_test.moc"
