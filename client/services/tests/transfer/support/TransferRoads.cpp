/*
 * Test drivers that run one transfer step each, as the page would. RecordingHost stands in for the
 * page: it keeps every page change, keeps dialog builders and logs each callback as a text event.
 * immediateAcceptDialog runs the accept action at once, with no dialog. accept, prepareChallenge,
 * sendFile and downloadAndDecrypt run engine calls to completion with run(), then read the result
 * from what was recorded.
 */
#include "TransferRoads.h"

#include <QJsonObject>

#include "api/ServiceApi.h"

namespace palvex::transfer_test {

QString changeName(const PageChange& change) {
  // Indexed by the variant's index, so this order must match PageChange's alternatives one for
  // one.
  static const char* const names[] = {
      "MarkBusy",      "MarkIdle",       "MarkAccepted",   "MarkRejected",       "ShowFingerprint",
      "MarkUploading", "MarkUploadDone", "ApplyChallenge", "ShowChallengeError", "ChallengeInputChanged"};
  return QString::fromLatin1(names[change.index()]);
}

void RecordingHost::record(const QString& event) {
  events << event;
  // The event is logged before onEvent runs, so the hook already sees it in events.
  if (onEvent) onEvent(event);
}

void RecordingHost::update(const PageChange& change) {
  changes.push_back(change);
  record("update:" + changeName(change));
}

void RecordingHost::showBlockingDialog(DialogBuilder builder) {
  // The builder runs right away and is then kept; openDialogs counts opens minus closes.
  ++openDialogs;
  builder();
  dialogs.push_back(std::move(builder));
  record("dialog:open");
}

void RecordingHost::closeDialog() {
  --openDialogs;
  record("dialog:close");
}

void RecordingHost::showSnackBar(const QString& text, quint32 colour, std::chrono::milliseconds duration) {
  // The colour becomes six upper-case hex digits, e.g. 0xff00 gives "00FF00", and the duration
  // becomes whole seconds, truncated, e.g. 2500 ms gives "2s".
  const QString hex = QString::number(colour, 16).toUpper().rightJustified(6, u'0');
  record("snack:" + hex + ":" + QString::number(duration.count() / 1000) + "s:" + text);
}

void RecordingHost::closePage() { record("closePage"); }

QStringList RecordingHost::snackBars() const {
  QStringList snacks;
  for (const QString& e : events) {
    if (e.startsWith("snack:")) snacks << e;
  }
  return snacks;
}

void signIn(ApiClient& api, TokenStore& tokens, const QString& name, const QString& password, const QString& code) {
  // Password login gives a loginToken, TOTP verification turns it into the session token, and the
  // token and user name are saved before the CSRF token is refreshed.
  const QJsonObject answer = run(loginWithPassword(api, name, password));
  const QJsonObject totp = run(verifyTotp(api, answer.value("loginToken").toString(), code));
  run(tokens.saveJwtToken(totp.value("token").toString()));
  run(tokens.saveUsername(name));
  run(api.refreshCsrfToken());
}

namespace {

// The action's exception is caught into the outcome, not rethrown. When outcomes is given, it also
// gets the error, or a null pointer on success.
QCoro::Task<AcceptOutcome> runAcceptAction(AcceptAction action, std::vector<std::exception_ptr>* outcomes) {
  AcceptOutcome outcome;
  try {
    co_await action();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (outcomes) outcomes->push_back(outcome.error);
  co_return outcome;
}

}  // namespace

ShowAcceptTransferDialog immediateAcceptDialog(std::vector<std::exception_ptr>* outcomes) {
  return [outcomes](AcceptAction action) { return runAcceptAction(std::move(action), outcomes); };
}

QString accept(TransferEngine& receiver, const QString& transferId, RecordingHost* host) {
  auto own = std::make_shared<RecordingHost>();
  // Aliasing shared_ptr: it owns the fallback host but points at the caller's host when one is
  // given, so that host's lifetime stays with the caller.
  std::shared_ptr<RecordingHost> h(own, host ? host : own.get());
  run(receiver.acceptTransfer(transferId, h, immediateAcceptDialog()));
  // The fingerprint is read from the last MarkAccepted change; without one the accept failed and
  // an empty string is returned.
  const auto* accepted = h->last<MarkAccepted>();
  return accepted ? accepted->fingerprint : QString();
}

std::optional<FingerprintChallenge> prepareChallenge(TransferEngine& sender, const QString& transferId,
                                                     RecordingHost* host) {
  auto own = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingHost> h(own, host ? host : own.get());
  run(sender.prepareFingerprintChallenge(transferId, h));
  // The challenge is copied out of the last ApplyChallenge change; without one the result is
  // empty.
  const auto* applied = h->last<ApplyChallenge>();
  return applied ? std::optional<FingerprintChallenge>(applied->challenge) : std::nullopt;
}

void sendFile(TransferEngine& sender, const QString& transferId, const QString& file, const QString& receiverKey,
              UploadRun& r) {
  // context receives the connections, which end when it is destroyed as the function returns,
  // after run() has finished.
  QObject context;
  QObject::connect(r.progress.get(), &ProgressNotifier::changed, &context,
                   [&r](double value) { r.progressValues.push_back(value); });
  UploadDialogBuilder build = [&r, &context](std::shared_ptr<ProgressNotifier>, std::shared_ptr<TextNotifier> phase) {
    // The phase's starting text is recorded first, then each change, and each change is also
    // handed to onPhase.
    r.phases << phase->value();
    QObject::connect(phase.get(), &TextNotifier::changed, &context, [&r](const QString& text) {
      r.phases << text;
      if (r.onPhase) r.onPhase(text);
    });
    return static_cast<QWidget*>(nullptr);
  };
  run(sender.sendFile(transferId, file, receiverKey, r.progress, r.host, build));
}

void downloadAndDecrypt(TransferEngine& receiver, const QString& transferId, DownloadRun& r) {
  QObject context;
  QObject::connect(r.statusText.get(), &TextNotifier::changed, &context,
                   [&r](const QString& text) { r.statusTexts << text; });
  // Gives the preset folder without asking, as a user choosing it would.
  PickSaveFolder pick = [folder = r.folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; };
  DownloadDialogBuilder progress = [&r, &context](std::shared_ptr<ProgressNotifier>, std::shared_ptr<TextNotifier>,
                                                  std::shared_ptr<TextNotifier> phase) {
    r.phases << phase->value();
    QObject::connect(phase.get(), &TextNotifier::changed, &context, [&r](const QString& text) {
      r.phases << text;
      if (r.onPhase) r.onPhase(text);
    });
    return static_cast<QWidget*>(nullptr);
  };
  DownloadDoneDialogBuilder done = [&r](QString savedFile, std::function<void()> closePage) {
    // Keeps the saved file and the page-closing callback, so the test can close the done dialog
    // itself.
    r.doneDialogFiles.push_back(savedFile);
    r.closeDoneDialog = std::move(closePage);
    return static_cast<QWidget*>(nullptr);
  };
  run(receiver.downloadAndDecrypt(transferId, r.progress, r.statusText, r.host, pick, progress, done));
}

}  // namespace palvex::transfer_test
