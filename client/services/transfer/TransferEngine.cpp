#include "transfer/TransferEngine.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "api/ApiClient.h"
#include "api/ApiException.h"
#include "api/DownloadStream.h"
#include "api/ServiceApi.h"
#include "api/TokenStore.h"
#include "async/Sleep.h"
#include "crypto_bindings/CryptoBindings.h"
#include "format/ErrorMessage.h"
#include "transfer/EncryptedPackage.h"
#include "transfer/ExtractWorker.h"
#include "transfer/Fingerprint.h"
#include "transfer/MessagePort.h"
#include "transfer/TemporaryFolders.h"
#include "transfer/TransferRun.h"
#include "transfer/UploadWorker.h"

namespace palvex {

namespace {

using namespace std::chrono_literals;

constexpr auto failureSnackBar = 4s;
constexpr auto downloadFailureSnackBar = 10s;
constexpr double bytesPerMiB = 1048576.0;

QString mib(qint64 bytes, int decimals) { return QString::number(double(bytes) / bytesPerMiB, 'f', decimals); }

QString answerMessageOr(const QJsonObject& answer, const QString& fallback) {
  const QJsonValue message = answer.value(QStringLiteral("message"));
  return message.isString() ? message.toString() : fallback;
}

std::runtime_error plainError(const QString& text) { return std::runtime_error(text.toStdString()); }

QCoro::Task<void> abortQuietly(std::shared_ptr<TransferStores> stores, QString uploadId) {
  // The user is told why the upload failed, not why its abort failed too; with the client gone
  // (its window closed) there is nothing left to send it with.
  try {
    QCoro::Task<void> abort = abortChunkedUpload(stores->apiClient(), uploadId);
    co_await abort;
  } catch (...) {
  }
}

QCoro::Task<void> confirmAcceptanceWith(std::shared_ptr<TransferStores> stores, QString transferId,
                                        QString publicKeyFilePath) {
  QCoro::Task<QJsonObject> accept = acceptTransferRequest(stores->apiClient(), publicKeyFilePath, transferId);
  const QJsonObject answer = co_await accept;
  (void)answer;
  stores->invalidate(TransferStore::pendingTransfers);
  stores->invalidate(TransferStore::receivedTransfers);
}

// Made when missing: machines without a Documents folder still get downloads.
QString documentsFolderOf(const TransferEngineOptions& options) {
  const QString folder = options.documentsFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                             : options.documentsFolder;
  if (folder.isEmpty()) throw std::runtime_error("Documents folder not found");
  if (!QDir().mkpath(folder)) throw plainError("Cannot create the documents folder " + folder);
  return folder;
}

}  // namespace

namespace {

bool isPackageSize(double bytes) { return std::isfinite(bytes) && bytes >= 0 && bytes <= double(packageSizeLimit); }

// fileSize as the exact byte count it claims to be, when it is one a package can have.
std::optional<qint64> exactPackageSize(const QJsonValue& fileSize) {
  if (fileSize.isDouble()) {
    const double value = fileSize.toDouble();
    if (isPackageSize(value) && value == std::trunc(value)) return qint64(value);
  }
  if (fileSize.isString()) {
    bool ok = false;
    const qint64 value = fileSize.toString().toLongLong(&ok);
    if (ok && value >= 0 && value <= packageSizeLimit) return value;
  }
  return std::nullopt;
}

qint64 sizeFromMiB(double mib) {
  const double bytes = std::trunc(mib * bytesPerMiB);
  return isPackageSize(bytes) ? qint64(bytes) : 0;
}

}  // namespace

qint64 parseTransferSize(const QJsonValue& fileSize, const QJsonValue& fileSizeMB) {
  if (const std::optional<qint64> exact = exactPackageSize(fileSize)) return *exact;
  if (fileSizeMB.isString()) {
    bool ok = false;
    const double value = fileSizeMB.toString().toDouble(&ok);
    return ok ? sizeFromMiB(value) : 0;
  }
  if (fileSizeMB.isDouble()) return sizeFromMiB(fileSizeMB.toDouble());
  return 0;
}

qint64 packageByteLimit(const QJsonValue& fileSize, const QJsonValue& fileSizeMB) {
  if (const std::optional<qint64> exact = exactPackageSize(fileSize)) {
    if (*exact > 0) return *exact;
  }
  const qint64 approximate = parseTransferSize(QJsonValue(), fileSizeMB);
  if (approximate > 0) return std::min(approximate + qint64(bytesPerMiB), packageSizeLimit);
  return packageSizeLimit;
}

TransferEngine::TransferEngine(std::shared_ptr<TransferStores> stores, TransferEngineOptions options)
    : stores_(std::move(stores)),
      options_(std::move(options)),
      random_(std::random_device{}()),
      runs_(std::make_shared<TransferRuns>()) {}

bool TransferEngine::hasRunningTransfers() const { return runs_->any(); }

QCoro::Task<void> TransferEngine::cancelTransfers() {
  const std::shared_ptr<TransferRuns> runs = runs_;
  co_await runs->cancelAll();
}

QString TransferEngine::temporaryFolder() const {
  return options_.temporaryFolder.isEmpty() ? QDir::tempPath() : options_.temporaryFolder;
}

std::vector<int> TransferEngine::drawChallengeCells() {
  std::uniform_int_distribution<int> cell(0, fingerprintCellCount - 1);
  std::set<int> cells;
  while (cells.size() < 4) cells.insert(cell(random_));
  return {cells.begin(), cells.end()};
}

// ---------------------------------------------------------------------------------------------
// Upload

QCoro::Task<void> TransferEngine::sendFile(QString transferId, std::optional<QString> selectedFilePath,
                                           std::optional<QString> receiverPublicKey,
                                           std::shared_ptr<ProgressNotifier> uploadProgress,
                                           std::shared_ptr<TransferPageHost> host,
                                           UploadDialogBuilder buildUploadProgressDialog) {
  if (!selectedFilePath || !receiverPublicKey) co_return;
  const auto stores = stores_;
  const auto options = options_;
  TransferRun run(runs_, host);

  host->update(MarkUploading{});
  uploadProgress->setValue(0.0);
  auto phaseText = std::make_shared<TextNotifier>(QStringLiteral("Preparing file to send..."));
  host->showBlockingDialog(
      [build = buildUploadProgressDialog, uploadProgress, phaseText] { return build(uploadProgress, phaseText); });
  bool dialogOpen = true;

  std::exception_ptr failure;
  try {
    run.throwIfCancelled();
    run.holdFolder(createLockedFolder(temporaryFolder(), QStringLiteral("palvex_upload_")));
    phaseText->setValue(QStringLiteral("Encrypting file..."));
    co_await sleepFor(0ms);

    const std::optional<QString> key = canonicalPublicKey(*receiverPublicKey);
    if (!key) throw plainError(QStringLiteral("The receiver's public key from the service is not a valid key"));
    const EncryptedFile encrypted = co_await run.unlessCancelled(encryptFile(*key, *selectedFilePath, run.folder()));

    phaseText->setValue(QStringLiteral("Creating archive..."));
    // The client is asked for at each call, never held across a wait: the container that owns
    // it may go meanwhile, and the next call then fails with "The client was closed".
    const PackageEntry scrt = describeSource(encrypted.scrt);
    const PackageEntry hyb = describeSource(encrypted.hyb);
    // Refused before the service hears of it: the package format has no ZIP64 fields.
    checkPackageLimits(scrt, hyb);
    const qint64 size = packageSize(scrt, hyb);
    const qint64 totalChunks = packageChunkCount(size);

    // Not cut by a cancel: the service may have declared the upload already, and only its
    // answer gives the id that takes it back.
    const QJsonObject init = co_await initChunkedUpload(stores->apiClient(), size, totalChunks, transferId);
    const QJsonValue uploadIdValue = init.value(QStringLiteral("uploadId"));
    if (!uploadIdValue.isString()) throw UnexpectedAnswerError("Upload init answer without an uploadId text");
    const QString uploadId = uploadIdValue.toString();

    const PortHandle messagePort = MessagePort::open();
    run.startWorker(
        [start = UploadWorkerStart{messagePort, {encrypted.scrt, encrypted.hyb}, uploadChunkSize, options.ackTimeout}] {
          uploadWorkerMain(start);
        },
        "palvex-upload");

    // The upload exists on the service from here: a cancel now, like a failure, abandons it.
    bool abortOnFailure = true;
    std::exception_ptr uploadFailure;
    QJsonObject answer;
    try {
      qint64 piecesSent = 0;
      qint64 bytesSent = 0;
      PortHandle ackPort;
      // The first wait is not cancellable: the worker sends its acknowledgement port before
      // anything else, and without it the worker could not be told to end.
      std::optional<PortMessage> message = co_await messagePort->next();
      run.holdReadPort(messagePort);
      for (; message; message = co_await run.nextMessage(messagePort)) {
        if (auto* port = std::get_if<PortHandle>(&*message)) {
          ackPort = *port;
          run.holdWorkerPort(ackPort);
          phaseText->setValue(QStringLiteral("Uploading file..."));
        } else if (auto* text = std::get_if<QString>(&*message)) {
          throw plainError(QStringLiteral("Isolate error: ") + *text);
        } else if (auto* piece = std::get_if<QByteArray>(&*message)) {
          const qint64 length = piece->size();
          const QJsonObject pieceAnswer = co_await run.unlessCancelled(
              uploadChunk(stores->apiClient(), std::move(*piece), piecesSent, uploadId, run.exchangeOwner()));
          (void)pieceAnswer;
          bytesSent += length;
          uploadProgress->setValue(double(bytesSent) / double(size));
          if (ackPort) ackPort->send(qint64(1));
          ++piecesSent;
        } else if (auto* number = std::get_if<qint64>(&*message); number && *number == 0) {
          break;
        } else {
          throw std::runtime_error("Unexpected message from the upload worker");
        }
      }
      run.throwIfCancelled();
      messagePort->close(true);
      answer = co_await run.unlessCancelled(completeChunkedUpload(stores->apiClient(), uploadId, run.exchangeOwner()));
      abortOnFailure = false;
      run.page.closeDialog();
      dialogOpen = false;
      if (answer.value(QStringLiteral("success")) != QJsonValue(true)) {
        throw plainError(answerMessageOr(answer, QStringLiteral("Upload failed")));
      }
    } catch (...) {
      uploadFailure = std::current_exception();
    }
    if (uploadFailure) {
      messagePort->close(true);
      if (abortOnFailure) {
        // A cancelled run waits at most abortTimeout for the answer: the program is closing, and
        // a service that does not answer must not hold it open. The abort itself goes on.
        if (run.cancelled()) {
          co_await run.waitAtMost(abortQuietly(stores, uploadId), options.abortTimeout);
        } else {
          co_await abortQuietly(stores, uploadId);
        }
      }
      std::rethrow_exception(uploadFailure);
    }

    stores->invalidate(TransferStore::balance);
    stores->invalidate(TransferStore::sentTransfers);
    run.page.showSnackBar(answerMessageOr(answer, QStringLiteral("File uploaded successfully!")), snackBarGreen,
                          failureSnackBar);
    run.page.closePage();
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    if (dialogOpen) run.page.closeDialog();
    const QString text = errorTextOf(failure).contains(QStringLiteral("INSUFFICIENT_BALANCE"))
                             ? QStringLiteral("Insufficient tokens for this upload.")
                             : errorMessageOf(failure);
    run.page.showSnackBar(text, snackBarRed, failureSnackBar);
  }

  // The worker ends as soon as its acknowledgement port is gone, so no file stays open when
  // the folder is deleted.
  co_await run.endWorker();
  co_await run.deleteFolder();
  run.page.update(MarkUploadDone{});
}

// ---------------------------------------------------------------------------------------------
// Accept, reject and fingerprints

QCoro::Task<void> TransferEngine::acceptTransfer(QString transferId, std::shared_ptr<TransferPageHost> host,
                                                 ShowAcceptTransferDialog showAcceptTransferDialog) {
  host->update(MarkBusy{});
  const ShownPage page(host);
  std::exception_ptr failure;
  try {
    // The key folder stays for the whole run (the lock with it), so the next start removes it.
    std::shared_ptr<FolderLock> keyFolder = createLockedFolder(temporaryFolder(), QStringLiteral("pubkey_"));
    keyFolders_.push_back(keyFolder);
    const QString keyFile = keyFolder->folder() + QStringLiteral("/public_key.txt");
    // An identity left from an earlier, failed accept in this run is used again: a fresh
    // registration would be refused for as long as the process lives.
    QString publicKey;
    const bool registered = co_await hasIdentity(transferId);
    if (registered) {
      const QString existing = co_await getPublicKey(transferId);
      publicKey = existing;
    } else {
      const Identity identity = co_await registerIdentity(transferId);
      publicKey = identity.publicKey;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(publicKey.toUtf8()) < 0 || !file.flush()) {
      throw plainError("Cannot write " + keyFile + ": " + file.errorString());
    }
    file.close();
    const QString fingerprint = receiverFingerprint(publicKey);

    QCoro::Task<AcceptOutcome> dialog = showAcceptTransferDialog(AcceptAction(
        [stores = stores_, transferId, keyFile] { return confirmAcceptanceWith(stores, transferId, keyFile); }));
    const AcceptOutcome outcome = co_await std::move(dialog);
    if (outcome.error) std::rethrow_exception(outcome.error);
    page.update(MarkAccepted{fingerprint});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    page.update(MarkIdle{});
    page.showSnackBar(errorMessageOf(failure), snackBarRed, failureSnackBar);
  }
}

QCoro::Task<void> TransferEngine::confirmAcceptance(QString transferId, QString publicKeyFilePath) {
  return confirmAcceptanceWith(stores_, std::move(transferId), std::move(publicKeyFilePath));
}

QCoro::Task<void> TransferEngine::rejectTransfer(QString transferId, std::shared_ptr<TransferPageHost> host) {
  const auto stores = stores_;
  ShownPage page(host);
  std::exception_ptr failure;
  try {
    const QJsonObject answer = co_await rejectTransferRequest(stores->apiClient(), transferId);
    (void)answer;
    stores->invalidate(TransferStore::pendingTransfers);
    stores->invalidate(TransferStore::receivedTransfers);
    page.update(MarkRejected{});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) page.showSnackBar(errorMessageOf(failure), snackBarRed, failureSnackBar);
}

QCoro::Task<void> TransferEngine::loadOwnFingerprint(QString transferId, std::shared_ptr<TransferPageHost> host) {
  host->update(MarkBusy{});
  ShownPage page(host);
  bool shownFingerprint = false;
  try {
    const bool registered = co_await hasIdentity(transferId);
    if (registered) {
      const QString key = co_await getPublicKey(transferId);
      const QString fingerprint = receiverFingerprint(key);
      page.update(ShowFingerprint{fingerprint});
      shownFingerprint = true;
    }
  } catch (...) {
  }
  if (!shownFingerprint) page.update(MarkIdle{});
}

QCoro::Task<void> TransferEngine::prepareFingerprintChallenge(QString transferId,
                                                              std::shared_ptr<TransferPageHost> host) {
  const auto stores = stores_;
  ShownPage page(host);
  std::exception_ptr failure;
  try {
    const QString key = co_await fetchPublicKey(stores->apiClient(), transferId);
    const std::optional<QString> canonical = canonicalPublicKey(key);
    if (!canonical) throw plainError(QStringLiteral("The receiver's public key from the service is not a valid key"));
    co_await stores->tokenStore().saveReceiverPublicKey(transferId, key);
    FingerprintChallenge challenge;
    // The bytes the fingerprint is made of are the bytes the file is encrypted to.
    challenge.receiverPublicKey = *canonical;
    challenge.fingerprint = fingerprintOf(*canonical);
    challenge.challengeCells = drawChallengeCells();
    const std::weak_ptr<TransferPageHost> weakHost = host;
    for (int cell : challenge.challengeCells) {
      auto input = std::make_shared<ChallengeInput>();
      QObject::connect(input.get(), &ChallengeInput::textChanged, input.get(), [weakHost, cell] {
        if (auto h = weakHost.lock()) ShownPage(h).update(ChallengeInputChanged{cell});
      });
      challenge.challengeInputs.insert(cell, input);
    }
    page.update(ApplyChallenge{std::move(challenge)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) page.update(ShowChallengeError{failure, errorMessageOf(failure)});
}

// ---------------------------------------------------------------------------------------------
// Download

QCoro::Task<void> TransferEngine::downloadAndDecrypt(QString transferId, std::shared_ptr<ProgressNotifier> progress,
                                                     std::shared_ptr<TextNotifier> statusText,
                                                     std::shared_ptr<TransferPageHost> host,
                                                     PickSaveFolder pickSaveFolder,
                                                     DownloadDialogBuilder buildDownloadProgressDialog,
                                                     DownloadDoneDialogBuilder buildDownloadDoneDialog) {
  // Nothing of the engine is read after the chooser: the window, and the engine with it, may go
  // while the chooser is open.
  const auto stores = stores_;
  const auto options = options_;
  const auto runs = runs_;
  host->update(MarkBusy{});
  progress->setValue(0.0);
  const std::optional<QString> chosen = co_await pickSaveFolder();
  if (!chosen) {
    ShownPage(host).update(MarkIdle{});
    co_return;
  }
  const QString folder = *chosen;
  TransferRun run(runs, host);

  auto phaseText = std::make_shared<TextNotifier>(QStringLiteral("Downloading..."));
  run.page.showBlockingDialog([build = buildDownloadProgressDialog, progress, statusText, phaseText] {
    return build(progress, statusText, phaseText);
  });

  std::exception_ptr failure;
  // Until the first byte of the package arrives nothing of this attempt has been seen by
  // anyone, so a failure up to there (a folder, the status call, a refused stream) leaves the
  // identity for the next attempt.
  bool packageArrived = false;
  try {
    run.throwIfCancelled();
    const QString documents = documentsFolderOf(options);
    // Anything that can write into Documents could plant an entry under a name it can
    // foresee, so the folder's name has a random part and a taken name is passed over.
    run.holdFolder(createLockedFolder(
        documents,
        QStringLiteral("palvex_temp_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral("_")));
    // Made now rather than after the download: a folder that cannot be made fails the attempt
    // before anything of it is spent.
    if (!QDir().mkpath(folder)) throw plainError("Cannot create the folder " + folder);

    const QJsonObject status =
        co_await run.unlessCancelled(fetchTransferStatus(stores->apiClient(), transferId, run.exchangeOwner()));
    const QJsonValue fileSize = status.value(QStringLiteral("fileSize"));
    const QJsonValue fileSizeMB = status.value(QStringLiteral("fileSizeMB"));
    const qint64 totalBytes = parseTransferSize(fileSize, fileSizeMB);
    // The service says how big the package is; a stream that goes on past that is stopped
    // before its bytes reach the disk.
    const qint64 byteLimit = packageByteLimit(fileSize, fileSizeMB);

    phaseText->setValue(QStringLiteral("Downloading & extracting..."));
    DownloadStream& stream = run.holdStream(openDownloadStream(stores->apiClient(), transferId));
    statusText->setValue(totalBytes < 1 ? QStringLiteral("Downloading...")
                                        : QStringLiteral("0 / ") + mib(totalBytes, 1) + QStringLiteral(" MB"));

    const PortHandle resultPort = run.openPort();
    const PortHandle handshake = MessagePort::open();
    const PortHandle written = run.openPort();
    run.startWorker([start = ExtractWorkerStart{handshake, run.folder(), resultPort, written,
                                                options.extractAfterWrite}] { extractWorkerMain(start); },
                    "palvex-extract");
    PortHandle dataPort;
    {
      // Not cancellable: the worker sends its port before anything else, and without it
      // the worker could not be told to end.
      const auto first = co_await handshake->next();
      if (!first || !std::holds_alternative<PortHandle>(*first)) {
        throw std::runtime_error("The extract worker sent no data port");
      }
      dataPort = std::get<PortHandle>(*first);
      run.holdWorkerPort(dataPort);
      handshake->close();
    }

    qint64 receivedBytes = 0;
    // Sent to the worker and not yet written. Once the worker has both entries out it reads
    // nothing more, and what is sent after that is dropped at once.
    qint64 unwritten = 0;
    bool workerReading = true;
    // The worker's result, once it has stopped before the end of the stream.
    std::optional<ExtractResultMessage> extracted;
    auto takeAcknowledgement = [&](const PortMessage& ack) {
      if (const auto* bytes = std::get_if<qint64>(&ack)) unwritten -= *bytes;
    };
    // The worker sends its result before it lets go of the acknowledgement port, so the result
    // is there to take. A failed extraction ends the download at once: the rest of the package
    // would only be dropped, and a full disk would be told only after all of it had come.
    auto workerStopped = [&] {
      workerReading = false;
      PortMessage result;
      if (resultPort->receive(result, 0ms) == MessagePort::Wait::Message) {
        if (const auto* outcome = std::get_if<ExtractResultMessage>(&result)) extracted = *outcome;
      }
      if (extracted && extracted->error) {
        run.endStream();
        throw plainError(*extracted->error);
      }
    };
    for (;;) {
      for (PortMessage ack; workerReading;) {
        const MessagePort::Wait got = written->receive(ack, 0ms);
        if (got == MessagePort::Wait::TimedOut) break;
        if (got == MessagePort::Wait::Ended) workerStopped();
        if (got == MessagePort::Wait::Message) takeAcknowledgement(ack);
      }
      while (workerReading && unwritten >= extractBacklogLimit) {
        const std::optional<PortMessage> ack = co_await run.nextMessage(written);
        if (!ack) {
          workerStopped();
        } else {
          takeAcknowledgement(*ack);
        }
      }
      std::optional<QByteArray> block = co_await run.unlessCancelled(stream.next());
      if (!block) break;
      if (!block->isEmpty()) packageArrived = true;
      receivedBytes += block->size();
      if (receivedBytes > byteLimit) {
        throw plainError(byteLimit == packageSizeLimit
                             ? QStringLiteral("The service sent more data than a package can hold")
                             : QStringLiteral("The service sent more than the ") + QString::number(byteLimit) +
                                   QStringLiteral(" bytes it announced for this package"));
      }
      if (totalBytes < 1) {
        statusText->setValue(mib(receivedBytes, 2) + QStringLiteral(" MB"));
      } else {
        // An approximate announced size may be passed a little; the bar stops at full.
        const double done = std::min(1.0, double(receivedBytes) / double(totalBytes));
        progress->setValue(done);
        statusText->setValue(QString::number(done * 100.0, 'f', 2) + QStringLiteral("% (") +
                             mib(std::min(receivedBytes, totalBytes), 2) + QStringLiteral(" / ") + mib(totalBytes, 2) +
                             QStringLiteral(" MB)"));
      }
      if (workerReading) unwritten += block->size();
      dataPort->send(std::move(*block));
    }
    dataPort->send(std::monostate{});

    if (!extracted) {
      const auto result = co_await run.nextMessage(resultPort);
      if (const auto* outcome = result ? std::get_if<ExtractResultMessage>(&*result) : nullptr) extracted = *outcome;
    }
    resultPort->close();
    // The worker's own failure (a package of the wrong shape, a disk that filled with the last
    // blocks) says more than that the files are missing.
    if (extracted && extracted->error) throw plainError(*extracted->error);
    if (!extracted || !extracted->scrtPath || !extracted->hybPath) {
      throw std::runtime_error("Archive missing .scrt or .hyb files");
    }

    progress->setValue(1.0);
    statusText->setValue(QStringLiteral("100% (") + mib(totalBytes, 1) + QStringLiteral(" MB)"));
    // An entry of no bytes is recorded without a file, which the library would take for a file
    // that went missing: the .scrt of an empty file has no records.
    for (const QString& entry : {*extracted->scrtPath, *extracted->hybPath}) {
      QFile empty(entry);
      if (!QFileInfo::exists(entry)) empty.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    }
    phaseText->setValue(QStringLiteral("Decrypting file..."));
    DecryptedFile decrypted;
    try {
      decrypted = co_await decryptFile(*extracted->scrtPath, *extracted->hybPath, transferId, folder);
    } catch (const CryptoFileNotFoundException& e) {
      // The library names the entry file it did not find, a path in the run's own folder that
      // says nothing to the person.
      if (!e.message().contains(QLatin1String(".scrt file not found")) &&
          !e.message().contains(QLatin1String(".hyb file not found")))
        throw;
      throw std::runtime_error("Archive missing .scrt or .hyb files");
    }

    run.page.closeDialog();
    // Closed during the decryption: the file is whole, but the program is going away.
    if (!run.cancelled()) {
      const std::weak_ptr<TransferPageHost> page = host;
      auto closeDoneDialogAndPage = [page] {
        if (auto h = page.lock()) {
          h->closeDialog();
          h->closePage();
        }
      };
      // The name is the sender's, made safe and free by the crypto library: the person sees
      // which file was written.
      // The library joins the folder and the name with the system's separator; the program's
      // paths use '/' throughout.
      run.page.showBlockingDialog([build = buildDownloadDoneDialog, path = QDir::fromNativeSeparators(decrypted.path),
                                   closeDoneDialogAndPage] { return build(path, closeDoneDialogAndPage); });
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    run.page.closeDialog();
    run.page.showSnackBar(errorMessageOf(failure), snackBarRed, downloadFailureSnackBar);
  }

  // A worker still waiting for blocks is told the download is over, and the run waits for it
  // to close its entry file before the folder goes.
  co_await run.endWorker();
  if (packageArrived) {
    try {
      co_await destroyIdentity(transferId);
    } catch (...) {
    }
  }
  co_await run.deleteFolder();
  run.page.update(MarkIdle{});
}

}  // namespace palvex
