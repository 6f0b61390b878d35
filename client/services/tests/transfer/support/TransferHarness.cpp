/*
 * Builds the signed-in clients and the helpers the transfer tests use around them. Client points
 * its settings at the devservice, or at the origin it is given, then creates the ApiClient,
 * ClientStores and TransferEngine in that order over one shared TokenStore. The free functions run
 * one service or engine step for a Client, make pattern files, pace disk writes, and read memory
 * figures from /proc/self.
 */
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

// A function-local static is initialised once, even with concurrent callers, so the library file
// is set only on the first call.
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
  // Order matters: the ApiClient uses the token store, ClientStores uses both, and the engine uses
  // the stores.
  api_ = std::make_unique<ApiClient>(ApiClient::Options{settings, tokens_, {}});
  stores_ = std::make_shared<ClientStores>(*api_, *tokens_);
  engine_ = std::make_unique<TransferEngine>(stores_, std::move(options));
}

Client::~Client() = default;

void Client::setEngineOptions(TransferEngineOptions options) {
  // Replaces the engine; the previous one is destroyed, but the stores, API client and tokens
  // stay.
  engine_ = std::make_unique<TransferEngine>(stores_, std::move(options));
}

void Client::signIn() {
  // The TOTP code is asked of the service at call time, so it matches the current step.
  transfer_test::signIn(*api_, *tokens_, name_, password_,
                        QString::fromStdString(service_.totpCode(name_.toStdString())));
}

QString requestTransfer(Client& sender, const Client& receiver) {
  const QJsonObject answer = run(palvex::requestTransfer(sender.api(), receiver.name()));
  const QString id = answer.value("transferId").toString();
  // An answer without transferId is turned into an exception rather than an empty id.
  if (id.isEmpty()) throw std::runtime_error("the service gave no transfer id");
  return id;
}

QString accept(Client& receiver, const QString& transferId, RecordingHost* host) {
  return accept(receiver.engine(), transferId, host);
}

std::optional<FingerprintChallenge> prepareChallenge(Client& sender, const QString& transferId, RecordingHost* host) {
  return prepareChallenge(sender.engine(), transferId, host);
}

// Fills a 1 MiB block with 8 bytes per draw; the last draw is cut short when n is not a multiple
// of 8, e.g. n = 10 copies 8 then 2 bytes. The content is returned only for files up to 64 MiB;
// larger ones give an empty array.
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

// Copies of the returned function share one Pace. The clock starts at the first call with nothing
// written, and each call sleeps until written / rate seconds have passed since then, e.g. 2 MiB at
// 1 MiB/s waits until start + 2 s.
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
// Reads a line such as "VmRSS:  12345 kB"; stoll skips the spaces and stops at " kB". Throws if
// the field is absent.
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
  // Writing 5 to /proc/self/clear_refs resets the process's peak resident size (VmHWM) on Linux.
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
    // Only files whose first four bytes are the ZIP local file header signature count, in any
    // subfolder of the service's state folder.
    if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("PK\x03\x04", 4)) found << path;
  }
  return found;
}

}  // namespace palvex::transfer_test
