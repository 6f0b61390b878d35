#include "api/TokenStore.h"

#include <QCoro/QCoroSignal>

#include "api/HeaderValue.h"
#include "api/ServiceSettings.h"
#if !defined(Q_OS_WIN)
#include <qt6keychain/keychain.h>
#endif

#include <mutex>

namespace palvex {

namespace {

// A session token goes into the Authorization header as it is; one that would break the header
// (a line break starts another) is refused where it enters the store and where it leaves it.
void checkSessionToken(const QString& token) {
  if (!isValidHeaderValue(token)) {
    throw SecureStoreError("The session token is not a valid header value; sign in again");
  }
}

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
TokenStore::BackendFactory& factorySlot() {
  static TokenStore::BackendFactory factory;
  return factory;
}

#if !defined(Q_OS_WIN)
template <typename JobT>
QCoro::Task<void> runJob(JobT& job) {
  job.setAutoDelete(false);
  // Tokens are credentials: without a protected store there is no store at all.
  job.setInsecureFallback(false);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
}

[[noreturn]] void raiseJobError(const QKeychain::Job& job, const char* what) {
  QString reason = job.errorString();
  if (job.error() == QKeychain::NoBackendAvailable) {
    reason = QStringLiteral("no protected credential store (Secret Service) is reachable: ") + reason;
  }
  throw SecureStoreError(std::string("Could not ") + what + " the protected store entry: " + reason.toStdString());
}

#endif

}  // namespace

#if !defined(Q_OS_WIN)
KeychainBackend::KeychainBackend(QString serviceName) : service_(std::move(serviceName)) {}

QCoro::Task<void> KeychainBackend::write(QString key, QString value) {
  QKeychain::WritePasswordJob job(service_);
  job.setKey(key);
  job.setTextData(value);
  co_await runJob(job);
  if (job.error() != QKeychain::NoError) {
    raiseJobError(job, "write");
  }
}

QCoro::Task<std::optional<QString>> KeychainBackend::read(QString key) {
  QKeychain::ReadPasswordJob job(service_);
  job.setKey(key);
  co_await runJob(job);
  if (job.error() == QKeychain::EntryNotFound) {
    co_return std::nullopt;
  }
  if (job.error() != QKeychain::NoError) {
    raiseJobError(job, "read");
  }
  co_return job.textData();
}

QCoro::Task<void> KeychainBackend::remove(QString key) {
  QKeychain::DeletePasswordJob job(service_);
  job.setKey(key);
  co_await runJob(job);
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
    raiseJobError(job, "delete");
  }
}

#endif

QCoro::Task<void> MemoryBackend::write(QString key, QString value) {
  entries_->insert(key, value);
  co_return;
}

QCoro::Task<std::optional<QString>> MemoryBackend::read(QString key) {
  auto it = entries_->constFind(key);
  if (it == entries_->constEnd()) {
    co_return std::nullopt;
  }
  co_return *it;
}

QCoro::Task<void> MemoryBackend::remove(QString key) {
  entries_->remove(key);
  co_return;
}

std::shared_ptr<SecureStoreBackend> TokenStore::createDefaultBackend() {
  {
    std::lock_guard lock(factoryMutex());
    if (factorySlot()) {
      return factorySlot()();
    }
  }
#if defined(Q_OS_WIN)
  return std::make_shared<CredentialManagerBackend>(keychainServiceName(loadServiceSettings().profile));
#else
  return std::make_shared<KeychainBackend>(keychainServiceName(loadServiceSettings().profile));
#endif
}

void TokenStore::setDefaultBackendFactory(BackendFactory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

TokenStore::TokenStore() : backend_(createDefaultBackend()) {}

TokenStore::TokenStore(std::shared_ptr<SecureStoreBackend> backend) : backend_(std::move(backend)) {}

QCoro::Task<void> TokenStore::saveJwtToken(QString token) {
  checkSessionToken(token);
  co_await backend_->write(QLatin1String(kJwtToken), token);
}

QCoro::Task<void> TokenStore::saveRefreshToken(QString token) {
  co_await backend_->write(QLatin1String(kRefreshToken), token);
}

QCoro::Task<void> TokenStore::saveUsername(QString username) {
  co_await backend_->write(QLatin1String(kUsername), username);
}

QCoro::Task<std::optional<QString>> TokenStore::readJwtToken() {
  std::optional<QString> token = co_await backend_->read(QLatin1String(kJwtToken));
  if (token) {
    checkSessionToken(*token);
  }
  co_return token;
}

QCoro::Task<std::optional<QString>> TokenStore::readUsername() {
  co_return co_await backend_->read(QLatin1String(kUsername));
}

QCoro::Task<void> TokenStore::clearTokens() {
  co_await backend_->remove(QLatin1String(kJwtToken));
  co_await backend_->remove(QLatin1String(kRefreshToken));
  co_await backend_->remove(QLatin1String(kUsername));
}

QCoro::Task<void> TokenStore::saveReceiverPublicKey(QString transferId, QString publicKey) {
  co_await backend_->write(QLatin1String(kPublicKeyPrefix) + transferId, publicKey);
}

}  // namespace palvex
