/*
 * Stores the session values under fixed keys in a replaceable protected-store backend. The default
 * backend comes from a process-wide factory slot guarded by a mutex, which tests can fill. When
 * the slot is empty, it is the platform store named after the profile. The session token is
 * checked both when it is saved and when it is read, so a value that would break the Authorization
 * header never reaches a request. MemoryBackend keeps its entries in a shared hash, so every
 * backend built on the same map sees the same entries.
 */
#include "api/TokenStore.h"

#include <mutex>

#include "api/HeaderValue.h"
#include "api/ServiceSettings.h"

namespace palvex {

namespace {

// A session token goes into the Authorization header as it is; one that would break the header
// (a line break starts another) is refused where it enters the store and where it leaves it.
void checkSessionToken(const QString& token) {
  if (!isValidHeaderValue(token)) {
    throw SecureStoreError("The session token is not a valid header value; sign in again");
  }
}

// The function-local statics are built on first use, so the slot and its mutex exist before any
// static initializer can call them.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
TokenStore::BackendFactory& factorySlot() {
  static TokenStore::BackendFactory factory;
  return factory;
}

}  // namespace

QCoro::Task<void> MemoryBackend::write(QString key, QString value) {
  // insert replaces the value of a key that is already present.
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

// Removing a key that has no entry leaves the map unchanged and succeeds.
QCoro::Task<void> MemoryBackend::remove(QString key) {
  entries_->remove(key);
  co_return;
}

std::shared_ptr<SecureStoreBackend> TokenStore::createDefaultBackend() {
  {
    // The factory is called while the lock is held, so a concurrent setDefaultBackendFactory
    // cannot swap the slot during the call.
    std::lock_guard lock(factoryMutex());
    if (factorySlot()) {
      return factorySlot()();
    }
  }
  // loadServiceSettings can throw SettingsError, for example for a bad profile, and the error then
  // leaves the default TokenStore constructor.
  return std::make_shared<PlatformSecureStore>(keychainServiceName(loadServiceSettings().profile));
}

void TokenStore::setDefaultBackendFactory(BackendFactory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

TokenStore::TokenStore() : backend_(createDefaultBackend()) {}

TokenStore::TokenStore(std::shared_ptr<SecureStoreBackend> backend) : backend_(std::move(backend)) {}

QCoro::Task<void> TokenStore::saveJwtToken(QString token) {
  // The check runs before the write, so a refused token leaves the stored one untouched.
  checkSessionToken(token);
  co_await backend_->write(QLatin1String(kJwtToken), token);
}

QCoro::Task<void> TokenStore::saveRefreshToken(QString token) {
  // Unlike the session token, the refresh token and the username are written without any check.
  co_await backend_->write(QLatin1String(kRefreshToken), token);
}

QCoro::Task<void> TokenStore::saveUsername(QString username) {
  co_await backend_->write(QLatin1String(kUsername), username);
}

QCoro::Task<std::optional<QString>> TokenStore::readJwtToken() {
  std::optional<QString> token = co_await backend_->read(QLatin1String(kJwtToken));
  if (token) {
    // A stored token that fails the check throws SecureStoreError instead of being returned, so
    // loadSession fails rather than giving no session.
    checkSessionToken(*token);
  }
  co_return token;
}

QCoro::Task<std::optional<QString>> TokenStore::readUsername() {
  co_return co_await backend_->read(QLatin1String(kUsername));
}

// If a removal throws, the keys after it stay in the store.
QCoro::Task<void> TokenStore::clearTokens() {
  co_await backend_->remove(QLatin1String(kJwtToken));
  co_await backend_->remove(QLatin1String(kRefreshToken));
  co_await backend_->remove(QLatin1String(kUsername));
}

QCoro::Task<void> TokenStore::saveReceiverPublicKey(QString transferId, QString publicKey) {
  // Transfer "abc" is stored under "pubkey_abc".
  co_await backend_->write(QLatin1String(kPublicKeyPrefix) + transferId, publicKey);
}

}  // namespace palvex
