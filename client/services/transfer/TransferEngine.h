#pragma once

// The transfer operations that the transfer pages start without awaiting: accept, reject and
// fingerprints on both sides, the upload (encrypt, package, chunked upload through the upload
// worker) and the download (stream through the extract worker, decrypt). Every failure is
// reported through the page's TransferPageHost; none of the operations raises.

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "transfer/TransferPageHost.h"
#include "transfer/TransferRun.h"

namespace palvex {

class ApiClient;
class FolderLock;
class TokenStore;

enum class TransferStore { balance, sentTransfers, pendingTransfers, receivedTransfers };

// The state stores that the engine reads and invalidates.
class TransferStores {
 public:
  virtual ~TransferStores() = default;
  virtual ApiClient& apiClient() = 0;
  virtual TokenStore& tokenStore() = 0;
  virtual void invalidate(TransferStore store) = 0;
};

using UploadDialogBuilder =
    std::function<QWidget*(std::shared_ptr<ProgressNotifier> uploadProgress, std::shared_ptr<TextNotifier> phaseText)>;
using DownloadDialogBuilder =
    std::function<QWidget*(std::shared_ptr<ProgressNotifier> progress, std::shared_ptr<TextNotifier> statusText,
                           std::shared_ptr<TextNotifier> phaseText)>;
// savedFile is the path of the file written; closePage closes the done dialog and then the page.
using DownloadDoneDialogBuilder = std::function<QWidget*(QString savedFile, std::function<void()> closePage)>;
using PickSaveFolder = std::function<QCoro::Task<std::optional<QString>>()>;
// Shows the accept dialog, which runs the action once when it opens; completes when the user
// closes it, with the action's outcome.
using AcceptAction = std::function<QCoro::Task<void>()>;
struct AcceptOutcome {
  std::exception_ptr error;  // null when the action succeeded
};
using ShowAcceptTransferDialog = std::function<QCoro::Task<AcceptOutcome>(AcceptAction action)>;

// The package size from the transfer status answer's fileSize and fileSizeMB; 0 when unknown,
// which is also what a size no package can have (negative, not whole, beyond the format) gives.
qint64 parseTransferSize(const QJsonValue& fileSize, const QJsonValue& fileSizeMB);
// The most bytes a download of that package may bring: the exact fileSize, an approximate
// fileSizeMB with room for its rounding, or, when neither says, the most a package can hold.
qint64 packageByteLimit(const QJsonValue& fileSize, const QJsonValue& fileSizeMB);

struct TransferEngineOptions {
  std::chrono::milliseconds ackTimeout = std::chrono::seconds(600);
  // Where upload and pubkey_ folders go; empty: the system's temporary folder.
  QString temporaryFolder;
  // The user's documents folder, created when missing; empty: the platform's.
  QString documentsFolder;
  // Handed to the extract worker (see ExtractWorkerStart::afterWrite); tests and benchmarks
  // only.
  std::function<void(qint64 bytes)> extractAfterWrite;
  // How long a cancelled upload waits for the service to take it back.
  std::chrono::milliseconds abortTimeout = std::chrono::seconds(5);
};

// Blocks sent to the extract worker and not yet written; the download stream is read only while
// the backlog is below this, so a slow disk slows the network instead of filling memory
// (bench_transfer --slow-writer shows the peak).
inline constexpr qint64 extractBacklogLimit = 4 << 20;

class TransferEngine {
 public:
  explicit TransferEngine(std::shared_ptr<TransferStores> stores, TransferEngineOptions options = {});

  QCoro::Task<void> sendFile(QString transferId, std::optional<QString> selectedFilePath,
                             std::optional<QString> receiverPublicKey, std::shared_ptr<ProgressNotifier> uploadProgress,
                             std::shared_ptr<TransferPageHost> host, UploadDialogBuilder buildUploadProgressDialog);

  QCoro::Task<void> acceptTransfer(QString transferId, std::shared_ptr<TransferPageHost> host,
                                   ShowAcceptTransferDialog showAcceptTransferDialog);
  // Raises the accept call's failure.
  QCoro::Task<void> confirmAcceptance(QString transferId, QString publicKeyFilePath);
  QCoro::Task<void> rejectTransfer(QString transferId, std::shared_ptr<TransferPageHost> host);
  QCoro::Task<void> loadOwnFingerprint(QString transferId, std::shared_ptr<TransferPageHost> host);
  QCoro::Task<void> prepareFingerprintChallenge(QString transferId, std::shared_ptr<TransferPageHost> host);

  QCoro::Task<void> downloadAndDecrypt(QString transferId, std::shared_ptr<ProgressNotifier> progress,
                                       std::shared_ptr<TextNotifier> statusText, std::shared_ptr<TransferPageHost> host,
                                       PickSaveFolder pickSaveFolder, DownloadDialogBuilder buildDownloadProgressDialog,
                                       DownloadDoneDialogBuilder buildDownloadDoneDialog);

  // Four distinct cells of 0..31 in ascending order.
  std::vector<int> drawChallengeCells();

  // Whether an upload or a download is running (from its start to the end of its clean-up).
  bool hasRunningTransfers() const;
  // Ends every running upload and download as a failure would: the upload is abandoned on the
  // service (waiting at most abortTimeout for it), the workers end, the temporary folders go
  // and the download's identity is destroyed. Completes once all of them have cleaned up.
  // Encryption and decryption cannot be interrupted: a run in one of them ends after it.
  // Transfers started afterwards end the same way at once.
  QCoro::Task<void> cancelTransfers();

 private:
  QString temporaryFolder() const;

  std::shared_ptr<TransferStores> stores_;
  TransferEngineOptions options_;
  std::mt19937 random_;
  std::shared_ptr<TransferRuns> runs_;
  std::vector<std::shared_ptr<FolderLock>> keyFolders_;
};

}  // namespace palvex
