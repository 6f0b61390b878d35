#pragma once

// Test support for the transfer engine: a page host that records what the engine does to its
// page, state-store access for one signed-in client, and the roads of a transfer (request,
// accept, challenge, upload, download) against a real devservice.

#include <devservice_testing/DevService.h>

#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "RunTask.h"
#include "api/ApiClient.h"
#include "api/TokenStore.h"
#include "transfer/TransferEngine.h"
#include "transfer/TransferPageHost.h"

namespace palvex::transfer_test {

// The transfer tests' name for running a task to its end, with no time limit: a large file's
// road takes as long as it takes.
template <typename T>
T run(QCoro::Task<T> task) {
  return test::runSync(std::move(task));
}

QString changeName(const PageChange& change);

class RecordingHost : public TransferPageHost {
 public:
  bool shown = true;
  // "update:MarkBusy", "dialog:open", "dialog:close", "snack:F44336:4s:<text>", "closePage".
  QStringList events;
  std::vector<PageChange> changes;
  int openDialogs = 0;
  std::vector<DialogBuilder> dialogs;
  // Called after each event is recorded, e.g. to hide the page at a given point.
  std::function<void(const QString& event)> onEvent;

  bool isShown() const override { return shown; }
  void update(const PageChange& change) override;
  void showBlockingDialog(DialogBuilder builder) override;
  void closeDialog() override;
  void showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) override;
  void closePage() override;

  QStringList snackBars() const;
  template <typename Change>
  const Change* last() const {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto* c = std::get_if<Change>(&*it)) return c;
    }
    return nullptr;
  }

 private:
  void record(const QString& event);
};

class ClientStores : public TransferStores {
 public:
  ClientStores(ApiClient& api, TokenStore& tokens) : api_(api), tokens_(tokens) {}
  ApiClient& apiClient() override { return api_; }
  TokenStore& tokenStore() override { return tokens_; }
  void invalidate(TransferStore store) override { invalidated.push_back(store); }
  std::vector<TransferStore> invalidated;

 private:
  ApiClient& api_;
  TokenStore& tokens_;
};

// Points the application at the real crypto library of this build, once per process.
void useBuiltCryptoLibrary();

// One user of the service with a client of its own: its own profile (cookie folder, settings),
// token store and transfer engine.
class Client {
 public:
  // origin: where the client reaches the service, when not at the service's own address
  // (a relay in front of it).
  Client(devservice_testing::DevService& service, devservice_testing::User user,
         std::shared_ptr<SecureStoreBackend> backend, TransferEngineOptions options = {},
         std::optional<QString> origin = std::nullopt);
  ~Client();

  // Password, then the TOTP code of the current step; keeps the session in the token store.
  void signIn();

  const QString& name() const { return name_; }
  ApiClient& api() { return *api_; }
  TokenStore& tokens() { return *tokens_; }
  ClientStores& stores() { return *stores_; }
  TransferEngine& engine() { return *engine_; }
  void setEngineOptions(TransferEngineOptions options);

 private:
  devservice_testing::DevService& service_;
  QString name_;
  QString password_;
  std::shared_ptr<TokenStore> tokens_;
  std::unique_ptr<ApiClient> api_;
  std::shared_ptr<ClientStores> stores_;
  std::unique_ptr<TransferEngine> engine_;
};

// Receiver side: an accept dialog that runs its action at once and hands back the outcome.
ShowAcceptTransferDialog immediateAcceptDialog(std::vector<std::exception_ptr>* outcomes = nullptr);

// The sender asks for a transfer to the receiver; gives its id.
QString requestTransfer(Client& sender, const Client& receiver);

// The receiver accepts through the engine; gives the fingerprint the page shows (empty when the
// accept failed).
QString accept(Client& receiver, const QString& transferId, RecordingHost* host = nullptr);

// The sender prepares the challenge; gives it (none when it failed).
std::optional<FingerprintChallenge> prepareChallenge(Client& sender, const QString& transferId,
                                                     RecordingHost* host = nullptr);

struct UploadRun {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ProgressNotifier> progress = std::make_shared<ProgressNotifier>();
  QStringList phases;  // every phase text, in order
  std::vector<double> progressValues;
  // Called with each new phase text (e.g. to inject a fault once the upload begins).
  std::function<void(const QString&)> onPhase;
};
void sendFile(TransferEngine& sender, const QString& transferId, const QString& file, const QString& receiverKey,
              UploadRun& run);

struct DownloadRun {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ProgressNotifier> progress = std::make_shared<ProgressNotifier>();
  std::shared_ptr<TextNotifier> statusText = std::make_shared<TextNotifier>();
  std::optional<QString> folder;  // none: the folder dialog is cancelled
  QStringList phases;
  QStringList statusTexts;
  std::vector<QString> doneDialogFiles;
  std::function<void()> closeDoneDialog;
  std::function<void(const QString&)> onPhase;
};
void downloadAndDecrypt(TransferEngine& receiver, const QString& transferId, DownloadRun& run);

// Writes a file of the given size with bytes that depend on the seed.
QByteArray writePatternFile(const QString& path, qint64 size, int seed);

// Folders directly inside parent whose names start with prefix.
QStringList foldersWithPrefix(const QString& parent, const QString& prefix);

// An extract-worker hook that makes the disk write at most mibPerSecond, as a slow USB stick or
// network share would.
std::function<void(qint64 bytes)> throttledWriter(double mibPerSecond);

// Resident memory of this process now, and its high-water mark since the last reset (KiB).
qint64 residentMemoryKiB();
qint64 peakMemoryKiB();
// Starts the high-water mark again from the current resident memory.
void resetPeakMemory();

// The stored package files of the service (their content starts with a local-header signature).
QStringList storedPackages(const devservice_testing::DevService& service);

}  // namespace palvex::transfer_test
