#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace palvex {

// A failure of the protected store (none reachable, locked, refused).
class SecureStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's protected key-value store of the current user: texts under text keys, kept
// across runs. Every backend instance of one kind sees the same entries.
class SecureStoreBackend {
 public:
  virtual ~SecureStoreBackend() = default;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Absent when the key has no entry.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Deleting a key without entry succeeds.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// The platform's own protected store of the current user, under one service name. On Windows the
// Credential Manager: one generic credential per key, named "<service>/<key>", kept on this
// computer for this user. Elsewhere the Secret Service (or the platform's credential store)
// through QtKeychain. Never falls back to storing in the clear: without a reachable store every
// operation fails with SecureStoreError.
class PlatformSecureStore : public SecureStoreBackend {
 public:
  explicit PlatformSecureStore(QString serviceName);
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
};

// Process-local entries, shared by every handle made from the same map. For unit tests.
class MemoryBackend : public SecureStoreBackend {
 public:
  using Entries = std::shared_ptr<QHash<QString, QString>>;
  explicit MemoryBackend(Entries entries = std::make_shared<QHash<QString, QString>>())
      : entries_(std::move(entries)) {}
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> remove(QString key) override;
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// The application's keys in the protected store. Holds no data of its own.
class TokenStore {
 public:
  static constexpr const char* kJwtToken = "jwt_token";
  static constexpr const char* kRefreshToken = "refresh_token";
  static constexpr const char* kUsername = "username";
  static constexpr const char* kPublicKeyPrefix = "pubkey_";

  // The default options: the backend of defaultBackendFactory().
  TokenStore();
  explicit TokenStore(std::shared_ptr<SecureStoreBackend> backend);

  QCoro::Task<void> saveJwtToken(QString token);
  QCoro::Task<void> saveRefreshToken(QString token);
  QCoro::Task<void> saveUsername(QString username);
  QCoro::Task<std::optional<QString>> readJwtToken();
  QCoro::Task<std::optional<QString>> readUsername();
  // Deletes jwt_token, refresh_token and username, in this order; pubkey_ entries stay.
  QCoro::Task<void> clearTokens();
  QCoro::Task<void> saveReceiverPublicKey(QString transferId, QString publicKey);

  SecureStoreBackend& backend() { return *backend_; }

  using BackendFactory = std::function<std::shared_ptr<SecureStoreBackend>()>;
  // The keychain under keychainServiceName(PALVEX_PROFILE) unless replaced (tests).
  static std::shared_ptr<SecureStoreBackend> createDefaultBackend();
  static void setDefaultBackendFactory(BackendFactory factory);

 private:
  std::shared_ptr<SecureStoreBackend> backend_;
};

}  // namespace palvex
