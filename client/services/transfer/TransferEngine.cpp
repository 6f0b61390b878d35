#include "transfer/TransferEngine.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>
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
#include "transfer/UploadWorker.h"
#include "transfer/WorkerThread.h"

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

// What cancelTransfers reaches in one run: the wait it is in, if any.
class CancelScope {
 public:
  bool cancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    if (wait_) wait_->send(qint64(0));
  }
  void waitingOn(PortHandle wait) { wait_ = std::move(wait); }

 private:
  bool cancelled_ = false;
  PortHandle wait_;
};

template <typename T>
struct Race {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  PortHandle wake = MessagePort::open();
};

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Race<T>> race) {
  try {
    T value = co_await task;
    race->value.emplace(std::move(value));
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done = true;
  race->wake->send(qint64(1));
}

// The task's result, or TransferCancelled as soon as the run is cancelled; a task left behind
// that way goes on unobserved and its result is dropped.
template <typename T>
QCoro::Task<T> unlessCancelled(std::shared_ptr<CancelScope> scope, QCoro::Task<T> task) {
  if (scope->cancelled()) throw TransferCancelled();
  auto race = std::make_shared<Race<T>>();
  {
    QCoro::Task<void> running = settle(std::move(task), race);
    (void)running;
  }
  if (!race->done) {
    scope->waitingOn(race->wake);
    const std::optional<PortMessage> woken = co_await race->wake->next();
    (void)woken;
    scope->waitingOn(nullptr);
  }
  if (!race->done) throw TransferCancelled();
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(*race->value);
}

QCoro::Task<std::optional<PortMessage>> nextMessage(PortHandle port) {
  std::optional<PortMessage> message = co_await port->next();
  co_return message;
}

QCoro::Task<std::optional<QByteArray>> nextBlock(std::shared_ptr<DownloadStream> stream) {
  std::optional<QByteArray> block = co_await stream->next();
  co_return block;
}

QCoro::Task<bool> aborted(ApiClient& api, QString uploadId) {
  co_await abortChunkedUpload(api, uploadId);
  co_return true;
}

// Abandons the upload on the service. A cancelled run waits at most `bound` for the answer: the
// program is closing, and a service that does not answer must not hold it open.
QCoro::Task<void> abandonUpload(ApiClient& api, QString uploadId, bool bounded, std::chrono::milliseconds bound) {
  QCoro::Task<bool> abort = aborted(api, uploadId);
  if (!bounded) {
    const bool done = co_await std::move(abort);
    (void)done;
    co_return;
  }
  auto deadline = std::make_shared<CancelScope>();
  QTimer::singleShot(bound, [deadline] { deadline->cancel(); });
  const bool done = co_await unlessCancelled(deadline, std::move(abort));
  (void)done;
}

}  // namespace

// The runs that cancelTransfers reaches; shared with the runs, which may outlive the engine.
struct TransferEngine::Runs {
  bool closing = false;
  std::vector<std::weak_ptr<CancelScope>> scopes;
  int running = 0;
  std::vector<PortHandle> idleWaiters;

  // Held by a run for as long as it runs.
  class Entry {
   public:
    Entry(std::shared_ptr<Runs> runs) : runs_(std::move(runs)), scope_(std::make_shared<CancelScope>()) {
      ++runs_->running;
      runs_->scopes.push_back(scope_);
      if (runs_->closing) scope_->cancel();
    }
    ~Entry() {
      --runs_->running;
      std::erase_if(runs_->scopes, [](const std::weak_ptr<CancelScope>& s) { return s.expired(); });
      if (runs_->running == 0) {
        for (const PortHandle& waiter : std::exchange(runs_->idleWaiters, {})) waiter->send(qint64(0));
      }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const std::shared_ptr<CancelScope>& scope() const { return scope_; }

   private:
    std::shared_ptr<Runs> runs_;
    std::shared_ptr<CancelScope> scope_;
  };
};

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
      runs_(std::make_shared<Runs>()) {}

bool TransferEngine::hasRunningTransfers() const { return runs_->running > 0; }

QCoro::Task<void> TransferEngine::cancelTransfers() {
  const std::shared_ptr<Runs> runs = runs_;
  runs->closing = true;
  for (const std::weak_ptr<CancelScope>& weak : runs->scopes) {
    if (const auto scope = weak.lock()) scope->cancel();
  }
  while (runs->running > 0) {
    const PortHandle idle = MessagePort::open();
    runs->idleWaiters.push_back(idle);
    const std::optional<PortMessage> woken = co_await idle->next();
    (void)woken;
  }
}

QString TransferEngine::temporaryFolder() const {
  return options_.temporaryFolder.isEmpty() ? QDir::tempPath() : options_.temporaryFolder;
}

QString TransferEngine::documentsFolder() const {
  const QString folder = options_.documentsFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                             : options_.documentsFolder;
  if (folder.isEmpty()) throw std::runtime_error("Documents folder not found");
  // Machines without a Documents folder still get downloads.
  if (!QDir().mkpath(folder)) throw plainError("Cannot create the documents folder " + folder);
  return folder;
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
  const Runs::Entry entry(runs_);
  const std::shared_ptr<CancelScope> scope = entry.scope();

  host->update(MarkUploading{});
  uploadProgress->setValue(0.0);
  auto phaseText = std::make_shared<TextNotifier>(QStringLiteral("Preparing file to send..."));
  host->showBlockingDialog(
      [build = buildUploadProgressDialog, uploadProgress, phaseText] { return build(uploadProgress, phaseText); });
  bool dialogOpen = true;

  std::unique_ptr<FolderLock> folder;
  PortHandle messagePort;
  PortHandle ackPort;
  std::unique_ptr<WorkerThread> worker;
  std::exception_ptr failure;
  try {
    if (scope->cancelled()) throw TransferCancelled();
    folder = createLockedFolder(temporaryFolder(), QStringLiteral("palvex_upload_"));
    phaseText->setValue(QStringLiteral("Encrypting file..."));
    co_await sleepFor(0ms);

    const std::optional<QString> key = canonicalPublicKey(*receiverPublicKey);
    if (!key) throw plainError(QStringLiteral("The receiver's public key from the service is not a valid key"));
    const EncryptedFile encrypted = co_await encryptFile(*key, *selectedFilePath, folder->folder());
    if (scope->cancelled()) throw TransferCancelled();

    phaseText->setValue(QStringLiteral("Creating archive..."));
    ApiClient& api = stores->apiClient();
    const PackageEntry scrt = describeSource(encrypted.scrt);
    const PackageEntry hyb = describeSource(encrypted.hyb);
    // Refused before the service hears of it: the package format has no ZIP64 fields.
    checkPackageLimits(scrt, hyb);
    const qint64 size = packageSize(scrt, hyb);
    const qint64 totalChunks = packageChunkCount(size);

    const QJsonObject init = co_await initChunkedUpload(api, size, totalChunks, transferId);
    const QJsonValue uploadIdValue = init.value(QStringLiteral("uploadId"));
    if (!uploadIdValue.isString()) throw UnexpectedAnswerError("Upload init answer without an uploadId text");
    const QString uploadId = uploadIdValue.toString();

    messagePort = MessagePort::open();
    worker = std::make_unique<WorkerThread>(
        [start = UploadWorkerStart{messagePort, {encrypted.scrt, encrypted.hyb}, uploadChunkSize, options.ackTimeout}] {
          uploadWorkerMain(start);
        });

    // The upload exists on the service from here: a cancel now, like a failure, abandons it.
    bool abortOnFailure = true;
    std::exception_ptr uploadFailure;
    QJsonObject answer;
    try {
      qint64 piecesSent = 0;
      qint64 bytesSent = 0;
      for (;;) {
        QCoro::Task<std::optional<PortMessage>> waiting = nextMessage(messagePort);
        std::optional<PortMessage> message = co_await unlessCancelled(scope, std::move(waiting));
        if (!message) break;
        if (auto* port = std::get_if<PortHandle>(&*message)) {
          ackPort = *port;
          phaseText->setValue(QStringLiteral("Uploading file..."));
        } else if (auto* text = std::get_if<QString>(&*message)) {
          throw plainError(QStringLiteral("Isolate error: ") + *text);
        } else if (auto* piece = std::get_if<QByteArray>(&*message)) {
          const qint64 length = piece->size();
          // A cancelled run stops sending the piece at once: the exchange ends with this object.
          QObject sendingPiece;
          QCoro::Task<QJsonObject> sending = uploadChunk(api, std::move(*piece), piecesSent, uploadId, &sendingPiece);
          const QJsonObject pieceAnswer = co_await unlessCancelled(scope, std::move(sending));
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
      messagePort->close(true);
      QCoro::Task<QJsonObject> completing = completeChunkedUpload(api, uploadId);
      answer = co_await unlessCancelled(scope, std::move(completing));
      abortOnFailure = false;
      if (host->isShown()) host->closeDialog();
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
        // The user is told why the upload failed, not why its abort failed too.
        try {
          co_await abandonUpload(api, uploadId, scope->cancelled(), options.abortTimeout);
        } catch (...) {
        }
      }
      std::rethrow_exception(uploadFailure);
    }

    stores->invalidate(TransferStore::balance);
    stores->invalidate(TransferStore::sentTransfers);
    if (host->isShown()) {
      host->showSnackBar(answerMessageOr(answer, QStringLiteral("File uploaded successfully!")), snackBarGreen,
                         failureSnackBar);
      host->closePage();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    if (host->isShown() && dialogOpen) host->closeDialog();
    const QString text = errorTextOf(failure).contains(QStringLiteral("INSUFFICIENT_BALANCE"))
                             ? QStringLiteral("Insufficient tokens for this upload.")
                             : errorMessageOf(failure);
    if (host->isShown()) host->showSnackBar(text, snackBarRed, failureSnackBar);
  }

  // The worker ends as soon as its acknowledgement port is gone, so no file stays open when
  // the folder is deleted.
  if (messagePort) messagePort->close(true);
  if (ackPort) ackPort->close(true);
  if (worker) co_await worker->finished();
  co_await deleteLockedFolderAside(std::move(folder));
  if (host->isShown()) host->update(MarkUploadDone{});
}

// ---------------------------------------------------------------------------------------------
// Accept, reject and fingerprints

QCoro::Task<void> TransferEngine::acceptTransfer(QString transferId, std::shared_ptr<TransferPageHost> host,
                                                 ShowAcceptTransferDialog showAcceptTransferDialog) {
  host->update(MarkBusy{});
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

    QCoro::Task<AcceptOutcome> dialog = showAcceptTransferDialog(
        AcceptAction([this, transferId, keyFile] { return confirmAcceptance(transferId, keyFile); }));
    const AcceptOutcome outcome = co_await std::move(dialog);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (host->isShown()) host->update(MarkAccepted{fingerprint});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && host->isShown()) {
    host->update(MarkIdle{});
    host->showSnackBar(errorMessageOf(failure), snackBarRed, failureSnackBar);
  }
}

QCoro::Task<void> TransferEngine::confirmAcceptance(QString transferId, QString publicKeyFilePath) {
  const auto stores = stores_;
  const QJsonObject answer = co_await acceptTransferRequest(stores->apiClient(), publicKeyFilePath, transferId);
  (void)answer;
  stores->invalidate(TransferStore::pendingTransfers);
  stores->invalidate(TransferStore::receivedTransfers);
}

QCoro::Task<void> TransferEngine::rejectTransfer(QString transferId, std::shared_ptr<TransferPageHost> host) {
  const auto stores = stores_;
  std::exception_ptr failure;
  try {
    const QJsonObject answer = co_await rejectTransferRequest(stores->apiClient(), transferId);
    (void)answer;
    stores->invalidate(TransferStore::pendingTransfers);
    stores->invalidate(TransferStore::receivedTransfers);
    if (host->isShown()) host->update(MarkRejected{});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && host->isShown()) host->showSnackBar(errorMessageOf(failure), snackBarRed, failureSnackBar);
}

QCoro::Task<void> TransferEngine::loadOwnFingerprint(QString transferId, std::shared_ptr<TransferPageHost> host) {
  host->update(MarkBusy{});
  bool shownFingerprint = false;
  try {
    const bool registered = co_await hasIdentity(transferId);
    if (registered) {
      const QString key = co_await getPublicKey(transferId);
      const QString fingerprint = receiverFingerprint(key);
      if (host->isShown()) host->update(ShowFingerprint{fingerprint});
      shownFingerprint = true;
    }
  } catch (...) {
  }
  if (!shownFingerprint && host->isShown()) host->update(MarkIdle{});
}

QCoro::Task<void> TransferEngine::prepareFingerprintChallenge(QString transferId,
                                                              std::shared_ptr<TransferPageHost> host) {
  const auto stores = stores_;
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
    const std::weak_ptr<TransferPageHost> page = host;
    for (int cell : challenge.challengeCells) {
      auto input = std::make_shared<ChallengeInput>();
      QObject::connect(input.get(), &ChallengeInput::textChanged, input.get(), [page, cell] {
        if (auto h = page.lock(); h && h->isShown()) h->update(ChallengeInputChanged{cell});
      });
      challenge.challengeInputs.insert(cell, input);
    }
    if (host->isShown()) host->update(ApplyChallenge{std::move(challenge)});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && host->isShown()) host->update(ShowChallengeError{failure, errorMessageOf(failure)});
}

// ---------------------------------------------------------------------------------------------
// Download

QCoro::Task<void> TransferEngine::downloadAndDecrypt(QString transferId, std::shared_ptr<ProgressNotifier> progress,
                                                     std::shared_ptr<TextNotifier> statusText,
                                                     std::shared_ptr<TransferPageHost> host,
                                                     PickSaveFolder pickSaveFolder,
                                                     DownloadDialogBuilder buildDownloadProgressDialog,
                                                     DownloadDoneDialogBuilder buildDownloadDoneDialog) {
  const auto stores = stores_;
  const auto options = options_;
  host->update(MarkBusy{});
  progress->setValue(0.0);
  const std::optional<QString> chosen = co_await pickSaveFolder();
  if (!chosen) {
    if (host->isShown()) host->update(MarkIdle{});
    co_return;
  }
  const QString folder = *chosen;
  const Runs::Entry entry(runs_);
  const std::shared_ptr<CancelScope> scope = entry.scope();

  auto phaseText = std::make_shared<TextNotifier>(QStringLiteral("Downloading..."));
  if (host->isShown()) {
    host->showBlockingDialog([build = buildDownloadProgressDialog, progress, statusText, phaseText] {
      return build(progress, statusText, phaseText);
    });
  }

  std::unique_ptr<FolderLock> temporary;
  PortHandle dataPort;
  std::unique_ptr<WorkerThread> worker;
  std::exception_ptr failure;
  try {
    if (scope->cancelled()) throw TransferCancelled();
    const QString documents = documentsFolder();
    temporary = createLockedFolderAt(documents + QStringLiteral("/palvex_temp_") +
                                     QString::number(QDateTime::currentMSecsSinceEpoch()));

    ApiClient& api = stores->apiClient();
    QCoro::Task<QJsonObject> asking = fetchTransferStatus(api, transferId);
    const QJsonObject status = co_await unlessCancelled(scope, std::move(asking));
    const QJsonValue fileSize = status.value(QStringLiteral("fileSize"));
    const QJsonValue fileSizeMB = status.value(QStringLiteral("fileSizeMB"));
    const qint64 totalBytes = parseTransferSize(fileSize, fileSizeMB);
    // The service says how big the package is; a stream that goes on past that is stopped
    // before its bytes reach the disk.
    const qint64 byteLimit = packageByteLimit(fileSize, fileSizeMB);

    phaseText->setValue(QStringLiteral("Downloading & extracting..."));
    const std::shared_ptr<DownloadStream> stream = openDownloadStream(api, transferId);
    statusText->setValue(totalBytes < 1 ? QStringLiteral("Downloading...")
                                        : QStringLiteral("0 / ") + mib(totalBytes, 1) + QStringLiteral(" MB"));

    const PortHandle resultPort = MessagePort::open();
    const PortHandle handshake = MessagePort::open();
    const PortHandle written = MessagePort::open();
    worker = std::make_unique<WorkerThread>(
        [start = ExtractWorkerStart{handshake, temporary->folder(), resultPort, written, options.extractAfterWrite}] {
          extractWorkerMain(start);
        });
    {
      // Not cancellable: the worker sends its port before anything else, and without it
      // the worker could not be told to end.
      const auto first = co_await handshake->next();
      if (!first || !std::holds_alternative<PortHandle>(*first)) {
        throw std::runtime_error("The extract worker sent no data port");
      }
      dataPort = std::get<PortHandle>(*first);
      handshake->close();
    }

    qint64 receivedBytes = 0;
    // Sent to the worker and not yet written. Once the worker has stopped (both entries out,
    // or a failure) it reads nothing more and what is sent is dropped at once.
    qint64 unwritten = 0;
    bool workerReading = true;
    auto takeAcknowledgement = [&](const PortMessage& ack) {
      if (const auto* bytes = std::get_if<qint64>(&ack)) unwritten -= *bytes;
    };
    for (;;) {
      for (PortMessage ack; workerReading;) {
        const MessagePort::Wait got = written->receive(ack, 0ms);
        if (got == MessagePort::Wait::TimedOut) break;
        if (got == MessagePort::Wait::Ended) workerReading = false;
        if (got == MessagePort::Wait::Message) takeAcknowledgement(ack);
      }
      while (workerReading && unwritten >= extractBacklogLimit) {
        QCoro::Task<std::optional<PortMessage>> writing = nextMessage(written);
        const std::optional<PortMessage> ack = co_await unlessCancelled(scope, std::move(writing));
        if (!ack) {
          workerReading = false;
        } else {
          takeAcknowledgement(*ack);
        }
      }
      QCoro::Task<std::optional<QByteArray>> reading = nextBlock(stream);
      std::optional<QByteArray> block = co_await unlessCancelled(scope, std::move(reading));
      if (!block) break;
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

    QCoro::Task<std::optional<PortMessage>> finishing = nextMessage(resultPort);
    const auto result = co_await unlessCancelled(scope, std::move(finishing));
    resultPort->close();
    const auto* extracted = result ? std::get_if<ExtractResultMessage>(&*result) : nullptr;
    // The worker's own failure (a full disk, a package of the wrong shape) says more than
    // that the files are missing.
    if (extracted && extracted->error) throw plainError(*extracted->error);
    if (!extracted || !extracted->scrtPath || !extracted->hybPath) {
      throw std::runtime_error("Archive missing .scrt or .hyb files");
    }

    progress->setValue(1.0);
    statusText->setValue(QStringLiteral("100% (") + mib(totalBytes, 1) + QStringLiteral(" MB)"));
    phaseText->setValue(QStringLiteral("Decrypting file..."));
    if (!QDir().mkpath(folder)) throw plainError("Cannot create the folder " + folder);
    const DecryptedFile decrypted = co_await decryptFile(*extracted->scrtPath, *extracted->hybPath, transferId, folder);

    if (host->isShown()) host->closeDialog();
    // Closed during the decryption: the file is whole, but the program is going away.
    if (host->isShown() && !scope->cancelled()) {
      const std::weak_ptr<TransferPageHost> page = host;
      auto closeDoneDialogAndPage = [page] {
        if (auto h = page.lock()) {
          h->closeDialog();
          h->closePage();
        }
      };
      // The name is the sender's, made safe and free by the crypto library: the person sees
      // which file was written.
      host->showBlockingDialog([build = buildDownloadDoneDialog, path = decrypted.path, closeDoneDialogAndPage] {
        return build(path, closeDoneDialogAndPage);
      });
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure && host->isShown()) {
    host->closeDialog();
    host->showSnackBar(errorMessageOf(failure), snackBarRed, downloadFailureSnackBar);
  }

  // A worker still waiting for blocks is told the download is over, and the run waits for it
  // to close its entry file before the folder goes.
  if (dataPort) dataPort->close(true);
  if (worker) co_await worker->finished();
  try {
    co_await destroyIdentity(transferId);
  } catch (...) {
  }
  co_await deleteLockedFolderAside(std::move(temporary));
  if (host->isShown()) host->update(MarkIdle{});
}

}  // namespace palvex
