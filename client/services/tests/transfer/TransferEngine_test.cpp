/*
 * Drives the transfer engine end to end against an in-process development service that three
 * signed-in users share for the whole suite. Each test checks what a run shows its host page, what
 * it leaves on disk and on the service, and what the sender's balance says. Because the service
 * and the clients outlive every test, faults and the invalidation logs are reset around each one,
 * while the folders come fresh from a per-test temporary directory. The scenarios go from accept
 * and the fingerprint challenge through upload and download, then into injected failures and into
 * a page or the program closing at each phase. Pure size-parsing checks close the file.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "api/ServiceApi.h"
#include "crypto_bindings/CryptoBindings.h"
#include "support/TransferHarness.h"
#include "transfer/EncryptedPackage.h"
#include "transfer/Fingerprint.h"
#include "transfer/TransferMemory.h"

namespace palvex::transfer_test {
namespace {

using devservice_testing::DevService;
using devservice_testing::Fault;

// 1024 * 1024 bytes; the sizes written here and the memory bounds are all counted in it.
constexpr qint64 MiB = 1048576;

// Compact JSON text, used as the body a faulted request answers with, so the engine reads its
// "message" the way it would from the service.
std::string json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

class TransferEngineTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The service and all three clients are shared by every test, so
  // each test must leave them usable for the next one.
  static void SetUpTestSuite() {
    useBuiltCryptoLibrary();
    devservice_testing::Options options;
    // Fault injection is switched on in the service options; the failure tests then inject faults
    // per request through injectFault.
    options.faults = true;
    // The third number differs between the users, and carol's 0 is what makes her upload init fail
    // with insufficient tokens in a later case.
    options.users = {{"alice", "alice-password", 100000}, {"bob", "bob-password", 100}, {"carol", "carol-password", 0}};
    service = new DevService(options);
    alice = new Client(*service, options.users[0], std::make_shared<MemoryBackend>());
    bob = new Client(*service, options.users[1], std::make_shared<MemoryBackend>());
    carol = new Client(*service, options.users[2], std::make_shared<MemoryBackend>());
    // Each client signs in only once; every test after that reuses the session.
    for (Client* c : {alice, bob, carol}) c->signIn();
  }
  static void TearDownTestSuite() {
    // The clients are deleted before the service they were built on.
    delete carol;
    delete bob;
    delete alice;
    delete service;
  }

  // Each test gets its own tmp, docs, files and out folders. Every client's engine options and
  // invalidation log are reset, so expectations on invalidated stores only see the calls made by
  // the current test.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    for (const char* sub : {"tmp", "docs", "files", "out"}) QDir(dir.path()).mkdir(sub);
    TransferEngineOptions options;
    options.temporaryFolder = path("tmp");
    options.documentsFolder = path("docs");
    for (Client* c : {alice, bob, carol}) {
      c->setEngineOptions(options);
      c->stores().invalidated.clear();
    }
    // Clearing here and in TearDown keeps a fault left by a failed or cut-short test from hitting
    // the first request of the next one.
    service->clearFaults();
  }
  void TearDown() override { service->clearFaults(); }

  QString path(const QString& name) const { return dir.path() + "/" + name; }

  // Everything a sender needs before it can call sendFile: the transfer id, the fingerprint bob
  // was shown, and the challenge that carries bob's public key.
  struct Ready {
    QString id;
    QString fingerprint;
    FingerprintChallenge challenge;
  };
  // Requested by the sender, accepted by bob, challenge prepared: ready for sendFile.
  Ready readyToSend(Client& sender) {
    Ready r;
    // Bob is always the receiver; only the sender varies, so carol's zero balance can be tried as
    // the sender.
    r.id = requestTransfer(sender, *bob);
    r.fingerprint = accept(*bob, r.id);
    // Uses EXPECT instead of ASSERT because the helper returns a value; a failure still lets the
    // calling test go on with an empty challenge.
    EXPECT_FALSE(r.fingerprint.isEmpty());
    auto challenge = prepareChallenge(sender, r.id);
    EXPECT_TRUE(challenge);
    if (challenge) r.challenge = *challenge;
    return r;
  }
  // Ready and uploaded: gives the plain content.
  QByteArray uploaded(Ready& r, qint64 size = 4000) {
    // Always writes files/plain.bin, so every download of content uploaded this way arrives under
    // the name plain.bin.
    const QByteArray content = writePatternFile(path("files/plain.bin"), size, 3);
    UploadRun up;
    sendFile(alice->engine(), r.id, path("files/plain.bin"), r.challenge.receiverPublicKey, up);
    // closePage appears only when the upload succeeded; the failure tests below check that it is
    // absent.
    EXPECT_TRUE(up.host->events.contains("closePage")) << up.host->events.join(" | ").toStdString();
    return content;
  }
  // The live balance on the service. The failure tests compare it before and after a run to tell
  // whether a charge stayed or was refunded.
  qint64 balance(Client& c) { return run(fetchBalance(c.api())); }

  static DevService* service;
  static Client* alice;
  static Client* bob;
  static Client* carol;
  QTemporaryDir dir;
};

// Static members need definitions outside the class; SetUpTestSuite fills them and
// TearDownTestSuite deletes them.
DevService* TransferEngineTest::service = nullptr;
Client* TransferEngineTest::alice = nullptr;
Client* TransferEngineTest::bob = nullptr;
Client* TransferEngineTest::carol = nullptr;

// ---------------------------------------------------------------------------------------------
// Accept, reject and fingerprints

TEST_F(TransferEngineTest, AcceptRegistersAnIdentityWritesTheKeyFileAndShowsItsFingerprint) {
  // Alice requests and bob accepts, so bob's engine builds the identity.
  const QString id = requestTransfer(*alice, *bob);
  auto host = std::make_shared<RecordingHost>();
  std::vector<std::exception_ptr> outcomes;
  // immediateAcceptDialog records the outcome it is handed into outcomes.
  run(bob->engine().acceptTransfer(id, host, immediateAcceptDialog(&outcomes)));

  // A clean accept shows busy and then accepted, with no snack in between.
  EXPECT_EQ(host->events, QStringList({"update:MarkBusy", "update:MarkAccepted"}));
  ASSERT_EQ(outcomes.size(), 1u);
  // A null exception_ptr means the accept ended without an error.
  EXPECT_FALSE(outcomes[0]);
  const QString key = run(getPublicKey(id));
  // The fingerprint on the page is the receiver-side hash of the very key the service now returns
  // for this transfer.
  EXPECT_EQ(host->last<MarkAccepted>()->fingerprint, receiverFingerprint(key));

  // Exactly one pubkey_ folder appears under the temporary folder, and the key file inside it
  // holds the key's UTF-8 text.
  const QStringList keyFolders = foldersWithPrefix(path("tmp"), "pubkey_");
  ASSERT_EQ(keyFolders.size(), 1);
  QFile keyFile(path("tmp/" + keyFolders[0] + "/public_key.txt"));
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(keyFile.readAll(), key.toUtf8());
  // A successful accept refreshes both lists, pending before received.
  EXPECT_EQ(bob->stores().invalidated,
            (std::vector<TransferStore>{TransferStore::pendingTransfers, TransferStore::receivedTransfers}));
}

TEST_F(TransferEngineTest, FailedAcceptReportsAndASecondAcceptReusesTheIdentity) {
  const QString id = requestTransfer(*alice, *bob);
  // Fails only the first accept POST with a 500; its message must reach the snack unchanged.
  service->injectFault(
      {"/api/transfer/accept", "POST", 1, 500, json({{"message", "accept broke"}}), "application/json"});
  auto host = std::make_shared<RecordingHost>();
  std::vector<std::exception_ptr> outcomes;
  run(bob->engine().acceptTransfer(id, host, immediateAcceptDialog(&outcomes)));
  EXPECT_EQ(host->events, QStringList({"update:MarkBusy", "update:MarkIdle", "snack:F44336:4s:accept broke"}));
  ASSERT_EQ(outcomes.size(), 1u);
  // Non-null: the failure is handed back to the dialog as an exception.
  EXPECT_TRUE(outcomes[0]);
  // The identity is made before the POST, so the failed call leaves it behind.
  EXPECT_TRUE(run(hasIdentity(id)));
  const QString key = run(getPublicKey(id));

  auto again = std::make_shared<RecordingHost>();
  // The retry reuses that identity: the key the service holds afterwards is the one read before
  // the retry.
  run(bob->engine().acceptTransfer(id, again, immediateAcceptDialog()));
  EXPECT_EQ(again->events, QStringList({"update:MarkBusy", "update:MarkAccepted"}));
  EXPECT_EQ(again->last<MarkAccepted>()->fingerprint, receiverFingerprint(key));
  EXPECT_EQ(run(getPublicKey(id)), key);
}

TEST_F(TransferEngineTest, AcceptWithoutATemporaryFolderFailsBeforeAnyIdentityExists) {
  TransferEngineOptions options;
  // The parent folder does not exist either, so creating the temporary folder fails.
  options.temporaryFolder = path("missing/deeper");
  bob->setEngineOptions(options);
  const QString id = requestTransfer(*alice, *bob);
  auto host = std::make_shared<RecordingHost>();
  run(bob->engine().acceptTransfer(id, host, immediateAcceptDialog()));
  // The first event is MarkBusy; after it come idle and the error snack.
  ASSERT_EQ(host->events.size(), 3);
  EXPECT_EQ(host->events[1], "update:MarkIdle");
  EXPECT_TRUE(host->events[2].startsWith("snack:F44336:4s:Cannot create a temporary folder"));
  // The folder failure comes before any identity is registered.
  EXPECT_FALSE(run(hasIdentity(id)));
}

TEST_F(TransferEngineTest, RejectMarksTheRequestOrReportsTheFailure) {
  const QString id = requestTransfer(*alice, *bob);
  service->injectFault(
      {"/api/transfer/reject", "POST", 1, 500, json({{"message", "reject broke"}}), "application/json"});
  auto failed = std::make_shared<RecordingHost>();
  run(bob->engine().rejectTransfer(id, failed));
  // A failed reject shows only the snack: nothing is marked and no store is refreshed.
  EXPECT_EQ(failed->events, QStringList({"snack:F44336:4s:reject broke"}));
  EXPECT_TRUE(bob->stores().invalidated.empty());

  auto host = std::make_shared<RecordingHost>();
  run(bob->engine().rejectTransfer(id, host));
  // The fault has been used up, so the second reject goes through.
  EXPECT_EQ(host->events, QStringList({"update:MarkRejected"}));
  EXPECT_EQ(bob->stores().invalidated,
            (std::vector<TransferStore>{TransferStore::pendingTransfers, TransferStore::receivedTransfers}));
}

TEST_F(TransferEngineTest, OwnFingerprintIsShownAgainWhileTheIdentityLives) {
  const QString id = requestTransfer(*alice, *bob);
  const QString fingerprint = accept(*bob, id);
  auto host = std::make_shared<RecordingHost>();
  // While bob's identity exists, its fingerprint can be shown again.
  run(bob->engine().loadOwnFingerprint(id, host));
  EXPECT_EQ(host->events, QStringList({"update:MarkBusy", "update:ShowFingerprint"}));
  EXPECT_EQ(host->last<ShowFingerprint>()->fingerprint, fingerprint);

  auto none = std::make_shared<RecordingHost>();
  // An id with no identity gives busy and then idle, with no snack.
  run(bob->engine().loadOwnFingerprint("no-such-transfer", none));
  EXPECT_EQ(none->events, QStringList({"update:MarkBusy", "update:MarkIdle"}));
}

TEST_F(TransferEngineTest, ChallengeMatchesTheReceiversFingerprintAndKeepsTheKey) {
  const QString id = requestTransfer(*alice, *bob);
  const QString fingerprint = accept(*bob, id);
  auto host = std::make_shared<RecordingHost>();
  // prepareChallenge here is handed the page host, so the events show what reached the page.
  const auto challenge = prepareChallenge(*alice, id, host.get());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(host->events, QStringList({"update:ApplyChallenge"}));
  EXPECT_EQ(challenge->fingerprint, fingerprint);
  EXPECT_EQ(challenge->receiverPublicKey, run(getPublicKey(id)));
  // QMap keys come out ascending, and cells are drawn ascending, so the inputs must be keyed by
  // exactly the drawn cells in the same order.
  ASSERT_EQ(challenge->challengeCells.size(), 4u);
  EXPECT_EQ(QList<int>(challenge->challengeCells.begin(), challenge->challengeCells.end()),
            challenge->challengeInputs.keys());
  // The sender keeps bob's key in its token backend under "pubkey_" followed by the transfer id.
  EXPECT_EQ(run(alice->tokens().backend().read("pubkey_" + id)), std::optional<QString>(challenge->receiverPublicKey));
}

TEST_F(TransferEngineTest, ChallengeInputsRebuildThePageOnlyWhileItIsShown) {
  const QString id = requestTransfer(*alice, *bob);
  accept(*bob, id);
  auto host = std::make_shared<RecordingHost>();
  run(alice->engine().prepareFingerprintChallenge(id, host));
  // The challenge as applied to the page, which holds the input widgets the engine watches.
  const FingerprintChallenge challenge = host->last<ApplyChallenge>()->challenge;
  const int cell = challenge.challengeCells[2];
  // Typing into an input while the page is shown reports which cell changed.
  challenge.challengeInputs[cell]->setText("ab");
  ASSERT_TRUE(host->last<ChallengeInputChanged>());
  EXPECT_EQ(host->last<ChallengeInputChanged>()->cell, cell);
  // Once the page is no longer shown, typing must add no event at all.
  host->shown = false;
  const auto before = host->events.size();
  challenge.challengeInputs[cell]->setText("cd");
  EXPECT_EQ(host->events.size(), before);
}

TEST_F(TransferEngineTest, ChallengeFailureGoesToThePage) {
  const QString id = requestTransfer(*alice, *bob);
  accept(*bob, id);
  // Fails only the first GET of this transfer's key. The error text goes to the page as
  // ShowChallengeError and not to a snack.
  service->injectFault({"/api/transfer/public-key/" + id.toStdString(), "GET", 1, 500,
                        json({{"message", "no key today"}}), "application/json"});
  auto host = std::make_shared<RecordingHost>();
  run(alice->engine().prepareFingerprintChallenge(id, host));
  EXPECT_EQ(host->events, QStringList({"update:ShowChallengeError"}));
  EXPECT_EQ(host->last<ShowChallengeError>()->errorText, "no key today");
}

TEST(ChallengeCells, AlwaysFourDistinctAscendingCells) {
  // No client is needed to draw cells, so a null one is passed.
  TransferEngine engine(nullptr);
  // Many draws, so a duplicate or out-of-order cell is likely to show if drawing ever allowed one.
  for (int draw = 0; draw < 2000; ++draw) {
    const std::vector<int> cells = engine.drawChallengeCells();
    ASSERT_EQ(cells.size(), 4u);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_GE(cells[i], 0);
      // The 64-character fingerprint has 32 pairs, so a cell index runs from 0 to 31.
      EXPECT_LE(cells[i], 31);
      if (i > 0) {
        // Strictly ascending also means no cell is drawn twice.
        EXPECT_LT(cells[i - 1], cells[i]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Upload and download, the main road

TEST_F(TransferEngineTest, UploadInPiecesThenDownloadAndDecryptGiveBackTheFile) {
  Ready r = readyToSend(*alice);
  // 12 MiB plus 3 bytes makes the two pieces the progress check counts, with an uneven tail.
  const qint64 size = 12 * MiB + 3;
  const QByteArray content = writePatternFile(path("files/report.pdf"), size, 1);
  UploadRun up;
  sendFile(alice->engine(), r.id, path("files/report.pdf"), r.challenge.receiverPublicKey, up);

  // The events are: uploading, dialog open and close, the success snack, the page closing and the
  // upload done.
  ASSERT_EQ(up.host->events.size(), 6) << up.host->events.join(" | ").toStdString();
  EXPECT_EQ(up.host->events.mid(0, 3), QStringList({"update:MarkUploading", "dialog:open", "dialog:close"}));
  EXPECT_TRUE(up.host->events[3].startsWith("snack:4CAF50:4s:"));
  // The success snack must carry some text after its prefix; its wording is not pinned.
  EXPECT_GT(up.host->events[3].size(), QString("snack:4CAF50:4s:").size());
  EXPECT_EQ(up.host->events.mid(4), QStringList({"closePage", "update:MarkUploadDone"}));
  EXPECT_EQ(up.phases, QStringList({"Preparing file to send...", "Encrypting file...", "Creating archive...",
                                    "Uploading file..."}));
  ASSERT_EQ(up.progressValues.size(), 2u);  // two pieces
  EXPECT_GT(up.progressValues[0], 0.0);
  // The last piece brings progress to exactly 1.0.
  EXPECT_EQ(up.progressValues[1], 1.0);
  // A successful upload refreshes the balance before the sent list.
  EXPECT_EQ(alice->stores().invalidated,
            (std::vector<TransferStore>{TransferStore::balance, TransferStore::sentTransfers}));
  // The upload's working folder is gone once the run ends.
  EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());

  DownloadRun down;
  // out/chosen does not exist yet; the decrypted file must still land inside it.
  down.folder = path("out/chosen");
  downloadAndDecrypt(bob->engine(), r.id, down);
  EXPECT_EQ(down.host->events,
            QStringList({"update:MarkBusy", "dialog:open", "dialog:close", "dialog:open", "update:MarkIdle"}));
  EXPECT_EQ(down.phases, QStringList({"Downloading...", "Downloading & extracting...", "Decrypting file..."}));
  ASSERT_GE(down.statusTexts.size(), 3);
  // Status texts run from "0 / 12.x MB" up to "100% (12.x", so the size is shown in megabytes with
  // decimals.
  EXPECT_TRUE(down.statusTexts.first().startsWith("0 / 12."));
  EXPECT_TRUE(down.statusTexts.first().endsWith(" MB"));
  EXPECT_TRUE(down.statusTexts.last().startsWith("100% (12."));
  EXPECT_EQ(down.progress->value(), 1.0);
  EXPECT_EQ(down.doneDialogFiles, std::vector<QString>{path("out/chosen/report.pdf")});
  QFile plain(path("out/chosen/report.pdf"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.size(), size);
  EXPECT_TRUE(plain.readAll() == content);
  // A finished download spends bob's identity and removes its palvex_temp_ folder.
  EXPECT_FALSE(run(hasIdentity(r.id)));
  EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());

  ASSERT_TRUE(down.closeDoneDialog);
  // Closing the done dialog also closes the page.
  down.closeDoneDialog();
  EXPECT_EQ(down.host->events.mid(5), QStringList({"dialog:close", "closePage"}));
}

TEST_F(TransferEngineTest, UploadWithoutAFileOrKeyDoesNothing) {
  UploadRun noFile;
  // No file: sendFile returns before touching the host, so no event is recorded.
  run(alice->engine().sendFile("t", std::nullopt, QString("key"), noFile.progress, noFile.host,
                               [](auto, auto) { return static_cast<QWidget*>(nullptr); }));
  UploadRun noKey;
  // No key: the same early return.
  run(alice->engine().sendFile("t", QString("file"), std::nullopt, noKey.progress, noKey.host,
                               [](auto, auto) { return static_cast<QWidget*>(nullptr); }));
  EXPECT_TRUE(noFile.host->events.isEmpty());
  EXPECT_TRUE(noKey.host->events.isEmpty());
}

TEST_F(TransferEngineTest, UploadRunsToItsEndWhenThePageCloses) {
  Ready r = readyToSend(*alice);
  const QByteArray content = writePatternFile(path("files/a.txt"), 3000, 2);
  UploadRun up;
  // Hides the page once the archive is being made.
  up.onPhase = [&](const QString& phase) {
    if (phase == "Creating archive...") up.host->shown = false;
  };
  sendFile(alice->engine(), r.id, path("files/a.txt"), r.challenge.receiverPublicKey, up);
  // The run still goes to its end and refreshes the stores, but none of its later events reach the
  // hidden page.
  EXPECT_EQ(up.host->events, QStringList({"update:MarkUploading", "dialog:open"}));
  EXPECT_EQ(alice->stores().invalidated,
            (std::vector<TransferStore>{TransferStore::balance, TransferStore::sentTransfers}));
  EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());

  DownloadRun down;
  down.folder = path("out");
  // The upload is complete: bob can download what alice sent.
  downloadAndDecrypt(bob->engine(), r.id, down);
  QFile plain(path("out/a.txt"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.readAll(), content);
}

// ---------------------------------------------------------------------------------------------
// Upload failures: what the user sees, and whether the service's upload was abandoned (the
// service refunds an aborted upload, so the balance tells).

struct UploadFailureCase {
  // Shown by SCOPED_TRACE so a failure names its case.
  const char* what;
  // beforeInit faults are injected before the run starts; duringUpload faults are injected when
  // the run reports "Uploading file...".
  enum Where { beforeInit, duringUpload } where;
  std::function<void(DevService&)> fault;
  QString expected;  // exact snack text, or a prefix when it ends with '*'
  bool refunded;     // abort sent and done (or nothing charged)
  // How many dialog:close events the run must show.
  int dialogCloses = 1;
  // Only the case that needs it waits so briefly: an ordinary piece on a loaded machine can
  // take longer.
  bool shortAckTimeout = false;
};

TEST_F(TransferEngineTest, UploadFailuresAreReportedAndAbandonedAsTheyMust) {
  // The wildcard path matches any chunked-upload POST. Where an abort must answer differently, its
  // own fault is injected first.
  const auto chunkFault = [](int status, int count, std::string body, int delayMs = 0) {
    return [=](DevService& s) {
      s.injectFault({"/api/transfer/upload-chunked/*", "POST", count, status, body, "application/json", delayMs});
    };
  };
  const std::vector<UploadFailureCase> cases = {
      {"piece answered 402", UploadFailureCase::duringUpload, chunkFault(402, 1, json({{"message", "no money"}})),
       "Insufficient tokens for this upload.", true},
      {"piece answered 403 twice", UploadFailureCase::duringUpload, chunkFault(403, 2, json({{"message", "nope"}})),
       "FORBIDDEN", true},
      {"piece answered 500", UploadFailureCase::duringUpload, chunkFault(500, 1, json({{"message", "disk full"}})),
       "disk full", true},
      {"piece fails and so does its abort", UploadFailureCase::duringUpload,
       [](DevService& s) {
         // The abort fails too, so the charge stays and the balance ends lower.
         s.injectFault({"/api/transfer/upload-chunked/abort", "POST", 1, 500, json({{"message", "abort broke"}}),
                        "application/json"});
         s.injectFault(
             {"/api/transfer/upload-chunked/*", "POST", 1, 500, json({{"message", "disk full"}}), "application/json"});
       },
       "disk full", false},
      {"piece slower than the acknowledgement time-out", UploadFailureCase::duringUpload, chunkFault(0, 1, "", 1500),
       "Isolate error: ISOLATE_ERROR:Ack timed out after*", true, 1, true},
      {"completion fails", UploadFailureCase::duringUpload,
       [](DevService& s) {
         s.injectFault({"/api/transfer/upload-chunked/complete", "POST", 1, 500, json({{"message", "complete broke"}}),
                        "application/json"});
       },
       "complete broke", true},
      {"completion answered without success", UploadFailureCase::duringUpload,
       [](DevService& s) {
         // A 200 whose body says success is false still fails the run with its message, and no
         // refund follows.
         s.injectFault({"/api/transfer/upload-chunked/complete", "POST", 1, 200,
                        json({{"success", false}, {"message", "Not stored"}}), "application/json"});
       },
       "Not stored", false},
      {"init answered 500", UploadFailureCase::beforeInit,
       [](DevService& s) {
         s.injectFault({"/api/transfer/upload-chunked/init", "POST", 1, 500, json({{"message", "init broke"}}),
                        "application/json"});
       },
       "init broke", true},
  };
  for (const UploadFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngineOptions options;
    options.temporaryFolder = path("tmp");
    // Only this case shortens the ack wait; the others keep the default.
    if (c.shortAckTimeout) options.ackTimeout = std::chrono::milliseconds(300);
    alice->setEngineOptions(options);
    // Every case starts a fresh transfer, so a case never meets an earlier case's upload.
    Ready r = readyToSend(*alice);
    writePatternFile(path("files/f.bin"), 5000, 4);
    const qint64 before = balance(*alice);
    UploadRun up;
    if (c.where == UploadFailureCase::beforeInit) c.fault(*service);
    up.onPhase = [&](const QString& phase) {
      // Injecting at this phase lets a fault act on the upload requests that follow it.
      if (c.where == UploadFailureCase::duringUpload && phase == "Uploading file...") c.fault(*service);
    };
    sendFile(alice->engine(), r.id, path("files/f.bin"), r.challenge.receiverPublicKey, up);
    // Cleared right away, so a fault the run did not use cannot reach the balance check or the
    // next case.
    service->clearFaults();

    const QStringList snacks = up.host->snackBars();
    ASSERT_EQ(snacks.size(), 1) << up.host->events.join(" | ").toStdString();
    // section(':', 3) keeps everything after the third colon, so a message with colons of its own
    // stays whole: "snack:F44336:4s:a:b" gives "a:b".
    const QString text = snacks[0].section(':', 3);
    EXPECT_TRUE(snacks[0].startsWith("snack:F44336:4s:"));
    if (c.expected.endsWith('*')) {
      EXPECT_TRUE(text.startsWith(c.expected.chopped(1))) << text.toStdString();
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(up.host->events.count("dialog:close"), c.dialogCloses);
    // A failed upload never closes the page, and it still ends with MarkUploadDone.
    EXPECT_FALSE(up.host->events.contains("closePage"));
    EXPECT_EQ(up.host->events.last(), "update:MarkUploadDone");
    EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
    // Refunded, or never charged, means the balance is unchanged; otherwise the charge stayed and
    // the balance is lower.
    if (c.refunded) {
      EXPECT_EQ(balance(*alice), before);
    } else {
      EXPECT_LT(balance(*alice), before);
    }
  }
}

TEST_F(TransferEngineTest, UploadFailuresBeforeThePackageIsDeclared) {
  struct Case {
    const char* what;
    Client* sender;
    QString temporaryFolder;
    std::optional<QString> key;  // none: the fetched key
    QString expectedPrefix;
  };
  // An empty prefix accepts any non-empty snack text, for errors whose wording comes from the
  // encryption.
  const std::vector<Case> cases = {
      {"no temporary folder", alice, path("missing/deeper"), std::nullopt, "Cannot create a temporary folder"},
      {"encryption refuses the key", alice, path("tmp"), QString("not a key at all!"), ""},
      {"balance too low for init", carol, path("tmp"), std::nullopt, "Insufficient tokens for this upload."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngineOptions options;
    options.temporaryFolder = c.temporaryFolder;
    c.sender->setEngineOptions(options);
    Ready r = readyToSend(*c.sender);
    writePatternFile(path("files/g.bin"), 2000, 5);
    const qint64 before = balance(*c.sender);
    UploadRun up;
    // value_or: a case with no key of its own sends the key that was fetched during the challenge.
    sendFile(c.sender->engine(), r.id, path("files/g.bin"), c.key.value_or(r.challenge.receiverPublicKey), up);
    const QStringList snacks = up.host->snackBars();
    ASSERT_EQ(snacks.size(), 1) << up.host->events.join(" | ").toStdString();
    EXPECT_TRUE(snacks[0].startsWith("snack:F44336:4s:" + c.expectedPrefix)) << snacks[0].toStdString();
    EXPECT_GT(snacks[0].size(), QString("snack:F44336:4s:").size());
    EXPECT_EQ(up.host->events.count("dialog:close"), 1);
    // None of these cases reached the upload phase, so nothing was declared and the balance must
    // be unchanged.
    EXPECT_FALSE(up.phases.contains("Uploading file..."));
    EXPECT_EQ(up.host->events.last(), "update:MarkUploadDone");
    EXPECT_EQ(balance(*c.sender), before);
    EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// File names that the receiver's decryption refuses

// A file may carry a name here (a drive-like "C:" in front) that the receiver would refuse
// only after its identity is spent; the send fails first, like any encryption failure, and
// nothing is declared, uploaded or charged. Names the receiver accepts still travel.
TEST_F(TransferEngineTest, NameTheReceiverWouldRefuseFailsTheSendBeforeAnyUpload) {
  struct Case {
    QString name;
    QString message;  // empty: the name is accepted and the file arrives under it
  };
  // The two refused names differ only in the case of the drive letter; a bare "C:" is refused as
  // an invalid path.
  const std::vector<Case> cases = {
      {"C:notes.txt", "Path traversal detected: C:notes.txt"},
      {"c:notes.txt", "Path traversal detected: c:notes.txt"},
      {"C:", "Invalid path: C:"},
      {"notes:v2 final.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    Ready r = readyToSend(*alice);
    // Each case writes its file under its own name, so the name travels with the package.
    const QByteArray content = writePatternFile(path("files/" + c.name), 3000, 9);
    const qint64 before = balance(*alice);
    const QStringList packagesBefore = storedPackages(*service);
    UploadRun up;
    sendFile(alice->engine(), r.id, path("files/" + c.name), r.challenge.receiverPublicKey, up);
    EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
    if (!c.message.isEmpty()) {
      EXPECT_EQ(up.host->events.join(" | ").toStdString(),
                QStringList({"update:MarkUploading", "dialog:open", "dialog:close", "snack:F44336:4s:" + c.message,
                             "update:MarkUploadDone"})
                    .join(" | ")
                    .toStdString());
      // The init call follows "Creating archive...": the service has seen nothing.
      EXPECT_EQ(up.phases.join(" | ").toStdString(), "Preparing file to send... | Encrypting file...");
      // No charge, no stored package and no store refresh: the refused send left no trace on the
      // service.
      EXPECT_EQ(balance(*alice), before);
      EXPECT_EQ(storedPackages(*service).size(), packagesBefore.size());
      EXPECT_TRUE(alice->stores().invalidated.empty());
      continue;
    }
    ASSERT_TRUE(up.host->events.contains("closePage")) << up.host->events.join(" | ").toStdString();
    // Each accepted case downloads into its own folder, numbered by its index in cases.
    const QString folder = path("out/" + QString::number(&c - cases.data()));
    DownloadRun down;
    down.folder = folder;
    downloadAndDecrypt(bob->engine(), r.id, down);
#if defined(Q_OS_WIN)
    // Windows names cannot hold ':', so the receiver saves the file under "notes_v2 final.txt".
    QFile plain(folder + "/" + QString(c.name).replace(':', '_'));
#else
    QFile plain(folder + "/" + c.name);
#endif
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly)) << down.host->events.join(" | ").toStdString();
    EXPECT_TRUE(plain.readAll() == content);
  }
}

// ---------------------------------------------------------------------------------------------
// Download failures

TEST_F(TransferEngineTest, CancelledFolderChoiceLeavesEverythingAsItWas) {
  // DownloadRun is given no folder here, which the run takes as a cancelled folder choice.
  Ready r = readyToSend(*alice);
  uploaded(r);
  DownloadRun down;
  downloadAndDecrypt(bob->engine(), r.id, down);
  // Nothing beyond busy and idle happens.
  EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "update:MarkIdle"}));
  // The identity survives and no palvex_temp_ folder is made.
  EXPECT_TRUE(run(hasIdentity(r.id)));
  EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
}

// A package with a single local header, for an entry named encrypted_1.scrt holding five bytes,
// and no .hyb entry at all.
QByteArray packageWithOnlyAScrtEntry() {
  ArchiveBuffer b;
  appendLocalHeader(b, PackageEntry{"", "encrypted_1.scrt", 5});
  b.appendBytes("12345", 5);
  return b.bytes();
}

TEST_F(TransferEngineTest, DownloadFailuresEndTheRunCleanly) {
  struct Case {
    const char* what;
    std::function<void(DevService&, const QString& id)> fault;
    QString documents;       // empty: the test's folder
    QString expectedPrefix;  // "" when any non-empty text will do
    bool spent;              // the identity is gone: something of the package had come
  };
  // A plain file where a folder is expected, so the Documents folder below it cannot be made.
  QFile blocker(path("files/not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const std::vector<Case> cases = {
      {"documents folder cannot be made", nullptr, path("files/not-a-folder/Documents"), "Cannot create", false},
      {"status call fails",
       [](DevService& s, const QString& id) {
         // Fails the status call that comes before any of the package is fetched, so the identity
         // is not spent.
         s.injectFault({"/api/transfer/status/" + id.toStdString(), "GET", 1, 500, json({{"message", "status broke"}}),
                        "application/json"});
       },
       "", "status broke", false},
      {"connection cut mid-download",
       [](DevService& s, const QString& id) {
         s.injectFault({"/api/transfer/download/" + id.toStdString(), "GET", 1, 0, "", "", 0, true});
       },
       "", "", true},
      {"package without its .hyb entry",
       [](DevService& s, const QString& id) {
         // Serves the hand-made package with a 200 in place of the stored one.
         s.injectFault({"/api/transfer/download/" + id.toStdString(), "GET", 1, 200,
                        packageWithOnlyAScrtEntry().toStdString(), "application/octet-stream"});
       },
       "", "Archive missing .scrt or .hyb files", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngineOptions options;
    options.temporaryFolder = path("tmp");
    options.documentsFolder = c.documents.isEmpty() ? path("docs") : c.documents;
    bob->setEngineOptions(options);
    Ready r = readyToSend(*alice);
    // 300000 bytes gives a package large enough to arrive over several reads.
    uploaded(r, 300000);
    // A case with no fault gets its failure from the options alone.
    if (c.fault) c.fault(*service, r.id);
    DownloadRun down;
    down.folder = path("out/fail");
    downloadAndDecrypt(bob->engine(), r.id, down);
    service->clearFaults();

    // Every download failure shows busy, a dialog that opens and closes, one error snack and idle.
    // Download snacks say 10s where upload snacks say 4s.
    EXPECT_EQ(down.host->events.mid(0, 2), QStringList({"update:MarkBusy", "dialog:open"}));
    EXPECT_EQ(down.host->events.value(2), "dialog:close");
    const QString snack = down.host->events.value(3);
    EXPECT_TRUE(snack.startsWith("snack:F44336:10s:" + c.expectedPrefix)) << snack.toStdString();
    EXPECT_GT(snack.size(), QString("snack:F44336:10s:").size());
    EXPECT_EQ(down.host->events.value(4), "update:MarkIdle");
    // The identity is gone only in the cases where some of the package had already come.
    EXPECT_EQ(run(hasIdentity(r.id)), !c.spent);
    EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
    // No decrypted output is left behind, whatever the case.
    EXPECT_FALSE(QFile::exists(path("out/fail/plain.bin")));
  }
}

TEST_F(TransferEngineTest, TamperedPackageFailsIntegrityAndASecondAttemptFindsNoIdentity) {
  Ready r = readyToSend(*alice);
  const QStringList before = storedPackages(*service);
  uploaded(r, 200000);
  QStringList stored = storedPackages(*service);
  // Comparing with the packages stored before leaves only this transfer's package.
  for (const QString& p : before) stored.removeAll(p);
  ASSERT_EQ(stored.size(), 1);
  {
    QFile package(stored[0]);
    ASSERT_TRUE(package.open(QIODevice::ReadWrite));
    package.seek(100000);
    char byte = 0;
    package.getChar(&byte);
    package.seek(100000);
    package.putChar(char(byte ^ 0x5A));
  }
  DownloadRun first;
  first.folder = path("out");
  downloadAndDecrypt(bob->engine(), r.id, first);
  ASSERT_EQ(first.host->snackBars().size(), 1);
  // Download and extraction go through; the failure comes at decryption.
  EXPECT_EQ(first.phases.last(), "Decrypting file...");
  EXPECT_FALSE(QFile::exists(path("out/plain.bin")));
  // Nothing partial is left in the output folder.
  EXPECT_TRUE(QDir(path("out")).isEmpty());

  DownloadRun second;
  second.folder = path("out");
  downloadAndDecrypt(bob->engine(), r.id, second);
  ASSERT_EQ(second.host->snackBars().size(), 1);
  // The failed decryption has already spent the identity, so the retry fails at lookup, with this
  // exact text.
  EXPECT_EQ(second.host->snackBars()[0], "snack:F44336:10s:Identity not found: " + r.id);
}

TEST_F(TransferEngineTest, DownloadContinuesAfterThePageClosesAndStillCleansUp) {
  Ready r = readyToSend(*alice);
  const QByteArray content = uploaded(r, 50000);
  DownloadRun down;
  down.folder = path("out");
  down.onPhase = [&](const QString& phase) {
    // Hides the page once extraction starts.
    if (phase == "Downloading & extracting...") down.host->shown = false;
  };
  downloadAndDecrypt(bob->engine(), r.id, down);
  // After the page is hidden no event reaches it, yet the file arrives whole, the identity is
  // spent and the temp folder is removed.
  EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open"}));
  QFile plain(path("out/plain.bin"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.readAll(), content);
  EXPECT_FALSE(run(hasIdentity(r.id)));
  EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
}

TEST_F(TransferEngineTest, MissingDocumentsFolderIsCreated) {
  TransferEngineOptions options;
  // Neither home nor home/Documents exists; the run must create both.
  options.documentsFolder = path("home/Documents");
  bob->setEngineOptions(options);
  Ready r = readyToSend(*alice);
  const QByteArray content = uploaded(r, 1000);
  DownloadRun down;
  down.folder = path("out");
  downloadAndDecrypt(bob->engine(), r.id, down);
  EXPECT_TRUE(down.host->snackBars().isEmpty()) << down.host->events.join(" | ").toStdString();
  EXPECT_TRUE(QDir(path("home/Documents")).exists());
  QFile plain(path("out/plain.bin"));
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.readAll(), content);
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// A slow disk, and closing the program during a transfer

// A fast link into a disk that writes 24 MiB/s: the download waits for the disk instead of
// holding what the disk has not taken yet.
TEST_F(TransferEngineTest, DownloadToASlowDiskHoldsBoundedMemory) {
  Ready r = readyToSend(*alice);
  // 96 MiB: far more than the 32 MiB bound, so an unbounded pile-up could not stay under it.
  uploaded(r, 96 * MiB);
  TransferEngineOptions options;
  options.temporaryFolder = path("tmp");
  options.documentsFolder = path("docs");
  // Each write during extraction is slowed to 24 MiB/s, as the comment above says.
  options.extractAfterWrite = throttledWriter(24);
  bob->setEngineOptions(options);

  DownloadRun down;
  down.folder = path("out");
  qint64 startKiB = -1, peakKiB = -1;
  down.onPhase = [&](const QString& phase) {
    if (phase == "Downloading & extracting...") {
      // The peak is reset and the resident size read as extraction starts; the peak is read again
      // when decryption starts.
      resetPeakMemory();
      startKiB = residentMemoryKiB();
    }
    if (phase == "Decrypting file...") peakKiB = peakMemoryKiB();
  };
  downloadAndDecrypt(bob->engine(), r.id, down);
  ASSERT_GE(startKiB, 0);
  ASSERT_GE(peakKiB, 0);
  // Unbounded, the package piles up in front of the disk: some 70 of its 96 MiB.
  EXPECT_LT(peakKiB - startKiB, 32 * 1024) << "peak " << peakKiB << " KiB from " << startKiB << " KiB";
  EXPECT_TRUE(down.host->snackBars().isEmpty()) << down.host->events.join(" | ").toStdString();
  QFile sent(path("files/plain.bin")), plain(path("out/plain.bin"));
  ASSERT_TRUE(sent.open(QIODevice::ReadOnly) && plain.open(QIODevice::ReadOnly));
  // The whole 96 MiB arrives and decrypts byte for byte.
  EXPECT_EQ(plain.size(), 96 * MiB);
  EXPECT_TRUE(plain.readAll() == sent.readAll());
}

// The name of a stored package's first entry (the .scrt file), from its local header.
QString firstEntryName(const QString& packageFile) {
  // Reads the stored package's first 30 bytes, the fixed part of a zip local header.
  QFile package(packageFile);
  if (!package.open(QIODevice::ReadOnly)) return {};
  const QByteArray header = package.read(30);
  // A package shorter than that gives an empty name, which then fails the .scrt check.
  if (header.size() < 30) return {};
  // Bytes 26 and 27 hold the name length, low byte first: 0x10 then 0x00 gives 16, and the name
  // follows right after the header.
  const int nameLength = quint8(header[26]) | (quint8(header[27]) << 8);
  return QString::fromLatin1(package.read(nameLength));
}

// The disk under the download folder is full: the person hears so while the download has
// barely begun, and the service is not made to send the rest of the package for nothing. The
// entry file is /dev/full, which any user may write to and which fails every write with the
// same ENOSPC a full disk gives, so the real worker meets a real full disk at its first write.
TEST_F(TransferEngineTest, AFullDiskEndsTheDownloadWhereItFails) {
  // Without a writable /dev/full the test cannot meet a real full disk, so it is skipped.
  if (!QFileInfo(QStringLiteral("/dev/full")).isWritable()) GTEST_SKIP() << "no /dev/full here";
  constexpr qint64 plainSize = 64 * MiB;
  Ready r = readyToSend(*alice);
  uploaded(r, plainSize);
  // The package file the service stores for this transfer; its size is the whole package.
  const QString packageFile = QString::fromStdString(service->packagePath(r.id.toStdString()));
  const qint64 packageBytes = QFileInfo(packageFile).size();
  const QString scrtName = firstEntryName(packageFile);
  ASSERT_TRUE(scrtName.endsWith(".scrt")) << scrtName.toStdString();

  DownloadRun down;
  down.folder = path("out");
  down.onPhase = [&](const QString& phase) {
    if (phase != "Downloading & extracting...") return;
    for (const QString& folder : foldersWithPrefix(path("docs"), "palvex_temp_")) {
      // As extraction begins, every palvex_temp_ folder gets the entry's name as a link to
      // /dev/full, so the worker's first write there fails.
      QFile::link("/dev/full", path("docs/" + folder + "/" + scrtName));
    }
  };
  qint64 readWhenShown = -1;
  down.host->onEvent = [&](const QString& event) {
    // Estimates how much of the package had been read when the snack appeared, as progress times
    // the package size: at 0.25 of a 64 MiB package, about 16 MiB.
    if (event.startsWith("snack:")) readWhenShown = qint64(down.progress->value() * double(packageBytes));
  };
  downloadAndDecrypt(bob->engine(), r.id, down);

  EXPECT_EQ(down.host->snackBars(), QStringList{"snack:F44336:10s:Not enough disk space to save the download"});
  // The whole package, as a download that reads on past the failure takes, is 64 MiB.
  EXPECT_GE(readWhenShown, 0);
  // A failure met at the first write must end the download before half of the package has been
  // read.
  EXPECT_LT(readWhenShown, 32 * MiB) << "of " << packageBytes;
  // The service marks a package downloaded once it has sent all of it.
  const QJsonObject status = run(fetchTransferStatus(bob->api(), r.id));
  // Still "uploaded", so the service never sent the whole package.
  EXPECT_EQ(status.value("status").toString().toStdString(), "uploaded");
  // The identity is spent, and neither a temp folder nor any output remains.
  EXPECT_FALSE(run(hasIdentity(r.id)));
  EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
  EXPECT_TRUE(QDir(path("out")).isEmpty());
}

// Starts cancelTransfers from inside a run's callback and keeps it until it has completed.
struct Cancelling {
  // Keeps the cancel's task alive in this struct until the test runs it to the end.
  std::optional<QCoro::Task<void>> task;
  bool done = false;
  void start(TransferEngine& engine) {
    // Only the first call starts a cancel; progress signals that fire again do nothing.
    if (task) return;
    task.emplace(finish(engine, this));
  }
  static QCoro::Task<void> finish(TransferEngine& engine, Cancelling* self) {
    co_await engine.cancelTransfers();
    // Set only after cancelTransfers has fully completed.
    self->done = true;
  }
};

TEST_F(TransferEngineTest, ClosingDuringAnUploadAbandonsItAndCleansUp) {
  struct Case {
    const char* what;
    const char* phase;  // the cancel comes with this phase
    bool declared;      // the service had heard of the upload
  };
  const Case cases[] = {
      {"during the encryption", "Encrypting file...", false},
      {"while a piece is on its way", "Uploading file...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last option is the wait for the abort that the next test shortens to 500 ms; the
    // temporary and documents folders come fresh for each case.
    alice->setEngineOptions({std::chrono::seconds(600), path("tmp"), path("docs"), {}, std::chrono::seconds(30)});
    Ready r = readyToSend(*alice);
    // 25 MiB is large enough that the encryption is still running when the cancel arrives.
    writePatternFile(path("files/big.bin"), 25 * MiB, 5);
    const qint64 before = balance(*alice);
    Cancelling cancelling;
    UploadRun up;
    up.onPhase = [&](const QString& phase) {
      if (phase != c.phase) return;
      if (!c.declared) {
        // The service has not heard of the upload yet, so the cancel starts at once, during
        // encryption.
        cancelling.start(alice->engine());
        return;
      }
      // The first piece is answered long after the close: the run must not wait for it.
      // Whether the close comes before or after that piece leaves has the same outcome.
      // (The abort, which may overtake the piece, is kept from the piece's rule.)
      service->injectFault({"/api/transfer/upload-chunked/abort", "POST", 1, 0, "", "", 1});
      service->injectFault({"/api/transfer/upload-chunked/*", "POST", 1, 0, "", "", 60000});
      // The cancel comes 200 ms after the upload phase begins, while the piece is held for 60 s.
      QTimer::singleShot(200, [&] { cancelling.start(alice->engine()); });
    };
    sendFile(alice->engine(), r.id, path("files/big.bin"), r.challenge.receiverPublicKey, up);
    // sendFile has returned; this waits for the cancel to finish.
    run(std::move(*cancelling.task));
    service->clearFaults();

    EXPECT_TRUE(cancelling.done);
    // Once the cancel completes, the engine has no run left.
    EXPECT_FALSE(alice->engine().hasRunningTransfers());
    EXPECT_EQ(up.host->events, QStringList({"update:MarkUploading", "dialog:open", "dialog:close",
                                            "snack:F44336:4s:The transfer was cancelled", "update:MarkUploadDone"}));
    // No piece counted as sent: progress never rose above 0.
    EXPECT_TRUE(up.progressValues.empty() ||
                *std::max_element(up.progressValues.begin(), up.progressValues.end()) == 0.0);
    (void)QTest::qWaitFor([&] { return balance(*alice) == before; }, 30000);
    EXPECT_EQ(balance(*alice), before) << "the charge of a declared upload is refunded";
    EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
    // No stored package names this transfer.
    EXPECT_TRUE(storedPackages(*service).filter(r.id).isEmpty());
  }
}

// A service that does not answer the abort holds the closing program for abortTimeout only; the
// abort still reaches it.
TEST_F(TransferEngineTest, ClosingWaitsForTheAbortOnlySoLong) {
  // A 500 ms wait for the abort, against an abort held for 20 s.
  alice->setEngineOptions({std::chrono::seconds(600), path("tmp"), path("docs"), {}, std::chrono::milliseconds(500)});
  Ready r = readyToSend(*alice);
  writePatternFile(path("files/big.bin"), 15 * MiB, 6);
  const qint64 before = balance(*alice);
  service->injectFault({"/api/transfer/upload-chunked/abort", "POST", 1, 0, "", "", 20000});
  Cancelling cancelling;
  UploadRun up;
  up.onPhase = [&](const QString& phase) {
    if (phase != "Uploading file...") return;
    service->injectFault({"/api/transfer/upload-chunked/*", "POST", 1, 0, "", "", 60000});
    QTimer::singleShot(200, [&] { cancelling.start(alice->engine()); });
  };
  sendFile(alice->engine(), r.id, path("files/big.bin"), r.challenge.receiverPublicKey, up);
  run(std::move(*cancelling.task));
  // When the run ends the charge is still in place, because the held abort has not been answered
  // yet.
  EXPECT_LT(balance(*alice), before) << "the run ended before the service answered the abort";
  EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
  (void)QTest::qWaitFor([&] { return balance(*alice) == before; }, 60000);
  EXPECT_EQ(balance(*alice), before) << "the abort was carried out";
  service->clearFaults();
}

TEST_F(TransferEngineTest, ClosingDuringADownloadOrDecryptionCleansUpAndEndsTheIdentity) {
  struct Case {
    const char* what;
    bool duringDecryption;
  };
  for (const Case& c : {Case{"while the package arrives", false}, Case{"during the decryption", true}}) {
    SCOPED_TRACE(c.what);
    Ready r = readyToSend(*alice);
    const QByteArray content = uploaded(r, 12 * MiB);
    TransferEngineOptions options;
    options.temporaryFolder = path("tmp");
    options.documentsFolder = path("docs");
    // Slow enough that the close comes while blocks still arrive.
    if (!c.duringDecryption) options.extractAfterWrite = throttledWriter(4);
    bob->setEngineOptions(options);

    Cancelling cancelling;
    DownloadRun down;
    // Each case writes into its own folder, out/0 or out/1.
    down.folder = path("out/" + QString::number(int(c.duringDecryption)));
    QObject context;
    QObject::connect(down.progress.get(), &ProgressNotifier::changed, &context, [&](double value) {
      // Cancels once progress is past 10 percent but not yet complete; start ignores any later
      // calls.
      if (!c.duringDecryption && value > 0.1 && value < 1.0) cancelling.start(bob->engine());
    });
    down.onPhase = [&](const QString& phase) {
      if (c.duringDecryption && phase == "Decrypting file...") cancelling.start(bob->engine());
    };
    downloadAndDecrypt(bob->engine(), r.id, down);
    ASSERT_TRUE(cancelling.task);
    run(std::move(*cancelling.task));

    EXPECT_TRUE(cancelling.done);
    EXPECT_FALSE(bob->engine().hasRunningTransfers());
    EXPECT_TRUE(down.doneDialogFiles.empty());
    // The identity ends in both cases, whether or not the file was written.
    EXPECT_FALSE(run(hasIdentity(r.id)));
    EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
    if (c.duringDecryption) {
      // The decryption cannot be stopped; the file it finished is the sender's, whole.
      QFile plain(down.folder.value() + "/plain.bin");
      ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
      EXPECT_TRUE(plain.readAll() == content);
      EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open", "dialog:close", "update:MarkIdle"}));
    } else {
      EXPECT_FALSE(QFile::exists(down.folder.value() + "/plain.bin"));
      EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open", "dialog:close",
                                                "snack:F44336:10s:The transfer was cancelled", "update:MarkIdle"}));
    }
  }
}

TEST_F(TransferEngineTest, TransfersStartedAfterTheCloseEndAtOnce) {
  Ready r = readyToSend(*alice);
  uploaded(r);
  // The engine is closed before the run starts; a run started afterwards ends at once.
  run(bob->engine().cancelTransfers());
  DownloadRun down;
  down.folder = path("out");
  downloadAndDecrypt(bob->engine(), r.id, down);
  // The run still shows its dialog and a cancel snack before going idle.
  EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open", "dialog:close",
                                            "snack:F44336:10s:The transfer was cancelled", "update:MarkIdle"}));
  // Nothing of the package came, so nothing was spent.
  EXPECT_TRUE(run(hasIdentity(r.id)));
  EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
}

// The transfer workers alive in this process, by the names they carry in the system's view.
QStringList transferWorkerThreads() {
  QStringList names;
  // Each thread of this process has a folder under /proc/self/task; without /proc the list is
  // simply empty.
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (!comm.open(QIODevice::ReadOnly)) continue;
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    // Keeps only the threads whose name carries the workers' prefix.
    if (name.startsWith("palvex-")) names << name;
  }
  return names;
}

// Wherever a run is when its page goes away or the program closes, once it has ended nothing it
// started is left: no worker thread, no temporary folder, no identity of the download, and the
// service sees the upload either carried out (the page went, the run went on) or taken back.
TEST_F(TransferEngineTest, ARunEndedAtAnyPhaseLeavesNothingBehind) {
  enum class End { pageClosed, programClosing };
  enum class Phase { encrypting, pieceInFlight, completing };
  struct UploadCase {
    const char* what;
    Phase phase;
    End end;
  };
  const UploadCase uploads[] = {
      {"page closed before the service hears of the upload", Phase::encrypting, End::pageClosed},
      {"page closed while a piece is on its way", Phase::pieceInFlight, End::pageClosed},
      {"page closed while the upload completes", Phase::completing, End::pageClosed},
      {"program closing while a piece is on its way", Phase::pieceInFlight, End::programClosing},
      {"program closing while the upload completes", Phase::completing, End::programClosing},
  };
  for (const UploadCase& c : uploads) {
    SCOPED_TRACE(c.what);
    // Resets the sender's engine with a 30 s abort wait for every case.
    alice->setEngineOptions({std::chrono::seconds(600), path("tmp"), path("docs"), {}, std::chrono::seconds(30)});
    Ready r = readyToSend(*alice);
    writePatternFile(path("files/big.bin"), 15 * MiB, 7);
    const qint64 before = balance(*alice);
    Cancelling cancelling;
    UploadRun up;
    // A run that goes on waits for the held answer; a closing one cuts its exchange and ends
    // long before the service would answer.
    const int holdMs = c.end == End::pageClosed ? 3000 : 60000;
    // Timed from the moment the run is ended, so a closing run can be shown to end before the held
    // answer.
    QElapsedTimer sinceEnd;
    auto end = [&] {
      sinceEnd.start();
      if (c.end == End::pageClosed) {
        up.host->shown = false;
      } else {
        cancelling.start(alice->engine());
      }
    };
    up.onPhase = [&](const QString& phase) {
      if (c.phase == Phase::encrypting && phase == "Encrypting file...") end();
      if (c.phase == Phase::pieceInFlight && phase == "Uploading file...") {
        // The abort gets its own short fault first, so it is not held by the pieces' 60 s rule.
        service->injectFault({"/api/transfer/upload-chunked/abort", "POST", 1, 0, "", "", 1});
        service->injectFault({"/api/transfer/upload-chunked/*", "POST", 1, 0, "", "", holdMs});
        QTimer::singleShot(200, end);
      }
    };
    QObject context;
    QObject::connect(up.progress.get(), &ProgressNotifier::changed, &context, [&](double value) {
      // At 1.0 every piece has gone, so holding the complete call stops the run in its last step.
      if (c.phase != Phase::completing || value != 1.0) return;
      service->injectFault({"/api/transfer/upload-chunked/complete", "POST", 1, 0, "", "", holdMs});
      QTimer::singleShot(200, end);
    });
    sendFile(alice->engine(), r.id, path("files/big.bin"), r.challenge.receiverPublicKey, up);
    // Only the program-closing cases started a cancel to wait for.
    if (cancelling.task) run(std::move(*cancelling.task));
    service->clearFaults();
    if (c.end == End::programClosing) {
      // The closing run cut the held exchange before it could have been answered.
      EXPECT_LT(sinceEnd.elapsed(), holdMs) << "the held exchange was cut";
    }

    EXPECT_FALSE(alice->engine().hasRunningTransfers());
    // Every worker thread started by the run is gone once it has ended.
    EXPECT_TRUE(transferWorkerThreads().isEmpty()) << transferWorkerThreads().join(", ").toStdString();
    EXPECT_TRUE(foldersWithPrefix(path("tmp"), "palvex_upload_").isEmpty());
    if (c.end == End::pageClosed) {
      EXPECT_EQ(up.host->events, QStringList({"update:MarkUploading", "dialog:open"}));
      // After the page closed, the run still went on to store the package.
      EXPECT_TRUE(QFile::exists(QString::fromStdString(service->packagePath(r.id.toStdString()))))
          << "the upload went on to its end";
    } else {
      EXPECT_EQ(up.host->events.mid(2),
                QStringList({"dialog:close", "snack:F44336:4s:The transfer was cancelled", "update:MarkUploadDone"}));
      (void)QTest::qWaitFor([&] { return balance(*alice) == before; }, 30000);
      // The closed upload was aborted, so the charge comes back.
      EXPECT_EQ(balance(*alice), before) << "the upload was taken back";
    }
  }

  struct DownloadCase {
    const char* what;
    bool allReceived;  // the package has arrived and the worker still writes it out
    End end;
  };
  const DownloadCase downloads[] = {
      {"page closed while the package arrives", false, End::pageClosed},
      {"page closed while the worker extracts", true, End::pageClosed},
      {"program closing while the package arrives", false, End::programClosing},
      {"program closing while the worker extracts", true, End::programClosing},
  };
  for (const DownloadCase& c : downloads) {
    SCOPED_TRACE(c.what);
    TransferEngineOptions options;
    options.temporaryFolder = path("tmp");
    options.documentsFolder = path("docs");
    // The sender's engine of the upload cases has closed.
    alice->setEngineOptions(options);
    // Alice still sends here, with plain options after the upload cases.
    Ready r = readyToSend(*alice);
    const QByteArray content = uploaded(r, 12 * MiB);
    // Slow enough that the worker is still writing when the last block has arrived.
    options.extractAfterWrite = throttledWriter(4);
    bob->setEngineOptions(options);

    Cancelling cancelling;
    DownloadRun down;
    // &c - downloads is the case's index, so each case writes into its own folder.
    down.folder = path("out/" + QString::number(&c - downloads));
    QObject context;
    QObject::connect(down.progress.get(), &ProgressNotifier::changed, &context, [&](double value) {
      // allReceived waits for 1.0, when the whole package has arrived and the slow writer is still
      // at work; otherwise it acts between 10 percent and done.
      const bool now = c.allReceived ? value == 1.0 : value > 0.1 && value < 1.0;
      if (!now) return;
      if (c.end == End::pageClosed) {
        down.host->shown = false;
      } else {
        cancelling.start(bob->engine());
      }
    });
    downloadAndDecrypt(bob->engine(), r.id, down);
    if (cancelling.task) run(std::move(*cancelling.task));

    EXPECT_FALSE(bob->engine().hasRunningTransfers());
    EXPECT_TRUE(transferWorkerThreads().isEmpty()) << transferWorkerThreads().join(", ").toStdString();
    EXPECT_TRUE(foldersWithPrefix(path("docs"), "palvex_temp_").isEmpty());
    // The identity ends whether the run finished or was cancelled.
    EXPECT_FALSE(run(hasIdentity(r.id)));
    if (c.end == End::pageClosed) {
      EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open"}));
      QFile plain(down.folder.value() + "/plain.bin");
      ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
      // With only the page closed, the run finished and the file is whole.
      EXPECT_TRUE(plain.readAll() == content);
    } else {
      EXPECT_EQ(down.host->events, QStringList({"update:MarkBusy", "dialog:open", "dialog:close",
                                                "snack:F44336:10s:The transfer was cancelled", "update:MarkIdle"}));
      // A closed program leaves no partial output.
      EXPECT_FALSE(QFile::exists(down.folder.value() + "/plain.bin"));
    }
  }
}

TEST(TransferSize, FromTheStatusAnswer) {
  const auto text = [](const char* t) { return QJsonValue(QString::fromLatin1(t)); };
  const QJsonValue absent = QJsonValue(QJsonValue::Undefined);
  struct Case {
    QJsonValue fileSize, fileSizeMB;
    qint64 expected;
  };
  // A valid byte count wins. Otherwise the megabyte size counts, times 1048576: "1.5" gives
  // 1572864. A value that cannot be parsed counts as 0.
  const Case cases[] = {
      {QJsonValue(1048576), absent, 1048576},
      {text("2048"), absent, 2048},
      {text("abc"), text("1.5"), 1572864},
      {absent, QJsonValue(2), 2097152},
      {absent, text("x"), 0},
      {absent, absent, 0},
      {QJsonValue(1.5), QJsonValue(1), 1048576},
      // Sizes no package can have count as not said.
      {QJsonValue(1e308), absent, 0},
      {QJsonValue(-5000), absent, 0},
      {text("-5000"), absent, 0},
      {QJsonValue(double(packageSizeLimit) + 1), QJsonValue(2), 2097152},
      {text("99999999999999999999"), absent, 0},
      {absent, QJsonValue(1e300), 0},
      {absent, QJsonValue(-1), 0},
      {absent, text("nan"), 0},
      {absent, text("inf"), 0},
      {QJsonValue(double(packageSizeLimit)), absent, packageSizeLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTransferSize(c.fileSize, c.fileSizeMB), c.expected);
}

// A download may bring what the service announced exactly, an approximate size with room for its
// rounding, and never more than a package can hold.
TEST(TransferSize, TheDownloadLimitIsTheAnnouncedSizeOrWhatAPackageCanHold) {
  const QJsonValue absent;
  struct Case {
    QJsonValue fileSize;
    QJsonValue fileSizeMB;
    qint64 limit;
  };
  // An exact byte count is the limit even when the MB field is given.
  const Case cases[] = {
      {QJsonValue(2000), QJsonValue(QStringLiteral("0.00")), 2000},
      {QJsonValue(QStringLiteral("2048")), absent, 2048},
      {absent, QJsonValue(QStringLiteral("1.5")), 1572864 + 1048576},
      {QJsonValue(0), absent, packageSizeLimit},
      {QJsonValue(1e308), absent, packageSizeLimit},
      {QJsonValue(-1), QJsonValue(1), 2 * 1048576},
      {absent, absent, packageSizeLimit},
      {absent, QJsonValue(8192.0), packageSizeLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(packageByteLimit(c.fileSize, c.fileSizeMB), c.limit);
}

}  // namespace
}  // namespace palvex::transfer_test

int main(int argc, char** argv) {
  // The memory bounds below are those of the application, which starts the same way.
  palvex::keepTransferMemoryBounded();
  // APPDATA points at a throwaway folder for the whole run, so whatever the code keeps there stays
  // out of the real one.
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toUtf8());
  // The tests rely on Qt's event loop, timers and processes, which need a QCoreApplication to
  // exist first.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
