#pragma once

// The roads of a transfer as a transfer page walks them (request, accept, challenge, upload,
// download), through the real engine with a page host that records what the engine does to its
// page. Needs no devservice of its own, so a program of either platform can walk them against
// any service it is pointed at.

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

// Password, then the TOTP code; keeps the session in the token store.
void signIn(ApiClient& api, TokenStore& tokens, const QString& name, const QString& password, const QString& code);

// Receiver side: an accept dialog that runs its action at once and hands back the outcome.
ShowAcceptTransferDialog immediateAcceptDialog(std::vector<std::exception_ptr>* outcomes = nullptr);

// The receiver accepts through the engine; gives the fingerprint the page shows (empty when the
// accept failed).
QString accept(TransferEngine& receiver, const QString& transferId, RecordingHost* host = nullptr);

// The sender prepares the challenge; gives it (none when it failed).
std::optional<FingerprintChallenge> prepareChallenge(TransferEngine& sender, const QString& transferId,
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

}  // namespace palvex::transfer_test
