#include "TransferHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/ServiceApi.h"
#include "crypto_bindings/CryptoBindings.h"

namespace palvex::transfer_test {

QString changeName(const PageChange& change) {
  static const char* const names[] = {
      "MarkBusy",      "MarkIdle",       "MarkAccepted",   "MarkRejected",       "ShowFingerprint",
      "MarkUploading", "MarkUploadDone", "ApplyChallenge", "ShowChallengeError", "ChallengeInputChanged"};
  return QString::fromLatin1(names[change.index()]);
}

void RecordingHost::record(const QString& event) {
  events << event;
  if (onEvent) onEvent(event);
}

void RecordingHost::update(const PageChange& change) {
  changes.push_back(change);
  record("update:" + changeName(change));
}

void RecordingHost::showBlockingDialog(DialogBuilder builder) {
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

void useBuiltCryptoLibrary() {
  static const bool done = [] {
    palvex::testing::useCryptoLibraryFile(QStringLiteral(PALVEX_TEST_CRYPTO_LIBRARY));
    return true;
  }();
  (void)done;
}

Client::Client(devservice_testing::DevService& service, devservice_testing::User user,
               std::shared_ptr<SecureStoreBackend> backend, TransferEngineOptions options,
               std::optional<QString> origin)
    : service_(service),
      name_(QString::fromStdString(user.name)),
      password_(QString::fromStdString(user.password)),
      tokens_(std::make_shared<TokenStore>(std::move(backend))) {
  ServiceSettings settings;
  settings.serviceBaseUrl = QUrl(origin.value_or(QString::fromStdString(service.origin())));
  settings.caFile = QString::fromStdString(service.caFile());
  settings.profile = name_;
  api_ = std::make_unique<ApiClient>(ApiClient::Options{settings, tokens_, {}});
  stores_ = std::make_shared<ClientStores>(*api_, *tokens_);
  engine_ = std::make_unique<TransferEngine>(stores_, std::move(options));
}

Client::~Client() = default;

void Client::setEngineOptions(TransferEngineOptions options) {
  engine_ = std::make_unique<TransferEngine>(stores_, std::move(options));
}

void Client::signIn() {
  const QJsonObject password = run(loginWithPassword(*api_, name_, password_));
  const QString code = QString::fromStdString(service_.totpCode(name_.toStdString()));
  const QJsonObject totp = run(verifyTotp(*api_, password.value("loginToken").toString(), code));
  run(tokens_->saveJwtToken(totp.value("token").toString()));
  run(tokens_->saveUsername(name_));
  run(api_->refreshCsrfToken());
}

namespace {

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

QString requestTransfer(Client& sender, const Client& receiver) {
  const QJsonObject answer = run(palvex::requestTransfer(sender.api(), receiver.name()));
  const QString id = answer.value("transferId").toString();
  if (id.isEmpty()) throw std::runtime_error("the service gave no transfer id");
  return id;
}

QString accept(Client& receiver, const QString& transferId, RecordingHost* host) {
  auto own = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingHost> h(own, host ? host : own.get());
  run(receiver.engine().acceptTransfer(transferId, h, immediateAcceptDialog()));
  const auto* accepted = h->last<MarkAccepted>();
  return accepted ? accepted->fingerprint : QString();
}

std::optional<FingerprintChallenge> prepareChallenge(Client& sender, const QString& transferId, RecordingHost* host) {
  auto own = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingHost> h(own, host ? host : own.get());
  run(sender.engine().prepareFingerprintChallenge(transferId, h));
  const auto* applied = h->last<ApplyChallenge>();
  return applied ? std::optional<FingerprintChallenge>(applied->challenge) : std::nullopt;
}

void sendFile(TransferEngine& sender, const QString& transferId, const QString& file, const QString& receiverKey,
              UploadRun& r) {
  QObject context;
  QObject::connect(r.progress.get(), &ProgressNotifier::changed, &context,
                   [&r](double value) { r.progressValues.push_back(value); });
  UploadDialogBuilder build = [&r, &context](std::shared_ptr<ProgressNotifier>, std::shared_ptr<TextNotifier> phase) {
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
    r.doneDialogFiles.push_back(savedFile);
    r.closeDoneDialog = std::move(closePage);
    return static_cast<QWidget*>(nullptr);
  };
  run(receiver.downloadAndDecrypt(transferId, r.progress, r.statusText, r.host, pick, progress, done));
}

QByteArray writePatternFile(const QString& path, qint64 size, int seed) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
  std::mt19937_64 random(std::uint64_t(seed) * 7919 + 1);
  QByteArray all;
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qint64 left = size; left > 0;) {
    const qint64 n = std::min<qint64>(left, block.size());
    for (qint64 i = 0; i < n; i += 8) {
      const std::uint64_t v = random();
      std::memcpy(block.data() + i, &v, std::size_t(std::min<qint64>(8, n - i)));
    }
    file.write(block.constData(), n);
    if (size <= (64 << 20)) all.append(block.constData(), n);
    left -= n;
  }
  return all;
}

std::function<void(qint64 bytes)> throttledWriter(double mibPerSecond) {
  struct Pace {
    std::chrono::steady_clock::time_point start;
    qint64 written = 0;
  };
  auto pace = std::make_shared<Pace>();
  return [pace, bytesPerSecond = mibPerSecond * 1048576.0](qint64 bytes) {
    if (pace->written == 0) pace->start = std::chrono::steady_clock::now();
    pace->written += bytes;
    std::this_thread::sleep_until(pace->start +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(double(pace->written) / bytesPerSecond)));
  };
}

namespace {
qint64 statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  throw std::runtime_error("no " + prefix + " in /proc/self/status");
}
}  // namespace

qint64 residentMemoryKiB() { return statusKiB("VmRSS"); }
qint64 peakMemoryKiB() { return statusKiB("VmHWM"); }

void resetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

QStringList foldersWithPrefix(const QString& parent, const QString& prefix) {
  return QDir(parent).entryList({prefix + "*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

QStringList storedPackages(const devservice_testing::DevService& service) {
  QStringList found;
  QDirIterator it(QString::fromStdString(service.stateDir()), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("PK\x03\x04", 4)) found << path;
  }
  return found;
}

}  // namespace palvex::transfer_test
