/*
 * Stores, reads and deletes text secrets under one service name in the platform keychain through
 * QtKeychain, on builds other than Windows. Each call builds a job, awaits its finished signal
 * through runJob, then turns a job error into a SecureStoreError. A missing entry reads as absent,
 * and deleting a missing entry is not an error.
 */
#include "api/TokenStore.h"

#if !defined(Q_OS_WIN)

#include <qt6keychain/keychain.h>

#include <QCoro/QCoroSignal>

namespace palvex {

namespace {

template <typename JobT>
QCoro::Task<void> runJob(JobT& job) {
  // The job lives in the caller's coroutine frame, so it must not delete itself once finished.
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

}  // namespace

PlatformSecureStore::PlatformSecureStore(QString serviceName) : service_(std::move(serviceName)) {}

QCoro::Task<void> PlatformSecureStore::write(QString key, QString value) {
  QKeychain::WritePasswordJob job(service_);
  job.setKey(key);
  job.setTextData(value);
  co_await runJob(job);
  if (job.error() != QKeychain::NoError) {
    raiseJobError(job, "write");
  }
}

QCoro::Task<std::optional<QString>> PlatformSecureStore::read(QString key) {
  QKeychain::ReadPasswordJob job(service_);
  job.setKey(key);
  co_await runJob(job);
  // Checked before the general error test, so an absent entry gives an empty result rather than a
  // failure.
  if (job.error() == QKeychain::EntryNotFound) {
    co_return std::nullopt;
  }
  if (job.error() != QKeychain::NoError) {
    raiseJobError(job, "read");
  }
  co_return job.textData();
}

QCoro::Task<void> PlatformSecureStore::remove(QString key) {
  QKeychain::DeletePasswordJob job(service_);
  job.setKey(key);
  co_await runJob(job);
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
    raiseJobError(job, "delete");
  }
}

}  // namespace palvex

#endif
