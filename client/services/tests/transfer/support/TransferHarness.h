#pragma once

// Test support for the transfer engine against a real devservice that the test starts: one
// signed-in client per user, with the roads of a transfer (TransferRoads.h) taking them.

#include <devservice_testing/DevService.h>

#include <functional>
#include <memory>
#include <optional>

#include "TransferRoads.h"

namespace palvex::transfer_test {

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

// The sender asks for a transfer to the receiver; gives its id.
QString requestTransfer(Client& sender, const Client& receiver);

// The receiver accepts through the engine; gives the fingerprint the page shows (empty when the
// accept failed).
QString accept(Client& receiver, const QString& transferId, RecordingHost* host = nullptr);

// The sender prepares the challenge; gives it (none when it failed).
std::optional<FingerprintChallenge> prepareChallenge(Client& sender, const QString& transferId,
                                                     RecordingHost* host = nullptr);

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
