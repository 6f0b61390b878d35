#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <memory>
#include <optional>

#include "api/ApiClient.h"
#include "api/ServiceSettings.h"
#include "api/Session.h"
#include "api/TokenStore.h"
#include "state/Notifiers.h"
#include "state/Store.h"

namespace palvex {

// Every state store of one application. The program makes one; tests and tools that run two
// clients in one process make one per client, each with its own settings and protected store.
//
// A page watches what it shows and redraws from the state it reads:
//     container.dashboardProvider().watch(this, [this] { update(); });
//     const AsyncValue<QJsonObject>& dashboard = container.dashboardProvider().state();
// and reloads with invalidate() (fire and forget) or `co_await refresh()` (waits for the new
// result). Notifier-valued stores are changed through their notifier():
//     container.rateLimitedProvider().notifier().clearRateLimited();
class StoreContainer : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Absent: the process-wide ApiClient with the environment's settings and the default
    // protected store, as the program uses it.
    std::optional<ServiceSettings> settings;
    // With settings: the protected store of this client (default: the keychain under the
    // settings' profile).
    std::shared_ptr<SecureStoreBackend> secureStore;
    ApiClientTimeouts timeouts;
  };

  explicit StoreContainer(QObject* parent = nullptr);
  explicit StoreContainer(Options options, QObject* parent = nullptr);
  ~StoreContainer() override;

  ValueStore<TokenStore>& tokenStoreProvider() { return tokenStore_; }
  ValueStore<ApiClient>& apiClientProvider() { return apiClient_; }
  ValueStore<AuthController>& authControllerProvider() { return authController_; }
  FutureStore<std::optional<Session>>& sessionProvider() { return session_; }

  FutureStore<QJsonArray>& notificationsProvider() { return notifications_; }
  FutureStore<QJsonObject>& dashboardProvider() { return dashboard_; }
  NotifierStore<RateLimitNotifier>& rateLimitedProvider() { return rateLimited_; }
  FutureStore<QJsonObject>& profileProvider() { return profile_; }
  NotifierStore<UnreadCountNotifier>& unreadCountProvider() { return unreadCount_; }
  FutureStore<qint64>& balanceProvider() { return balance_; }
  FutureStore<QJsonArray>& receivedTransfersProvider() { return receivedTransfers_; }
  FutureStore<QJsonArray>& pendingTransfersProvider() { return pendingTransfers_; }
  FutureStore<QJsonArray>& sentTransfersProvider() { return sentTransfers_; }
  NotifierStore<TransferRequestsNotifier>& transferRequestsProvider() { return transferRequests_; }

  // Empties the stores that hold one user's data (sign-out does this): the lists, counts,
  // balance, profile and dashboard start over as at the first build, the notifiers at their
  // initial state.
  void forgetUserData();

 private:
  Options options_;
  // Declared first, so they outlive every store that uses them.
  ValueStore<TokenStore> tokenStore_;
  ValueStore<ApiClient> apiClient_;
  ValueStore<AuthController> authController_;
  FutureStore<std::optional<Session>> session_;
  FutureStore<QJsonArray> notifications_;
  FutureStore<QJsonObject> dashboard_;
  NotifierStore<RateLimitNotifier> rateLimited_;
  FutureStore<QJsonObject> profile_;
  NotifierStore<UnreadCountNotifier> unreadCount_;
  FutureStore<qint64> balance_;
  FutureStore<QJsonArray> receivedTransfers_;
  FutureStore<QJsonArray> pendingTransfers_;
  FutureStore<QJsonArray> sentTransfers_;
  NotifierStore<TransferRequestsNotifier> transferRequests_;
};

// The builds of the stores above.
QCoro::Task<QJsonArray> loadNotifications(StoreContainer& container);
QCoro::Task<QJsonObject> loadDashboard(StoreContainer& container);
QCoro::Task<QJsonObject> loadProfile(StoreContainer& container);
QCoro::Task<qint64> loadBalance(StoreContainer& container);
QCoro::Task<QJsonArray> loadReceivedTransfers(StoreContainer& container, BuildScope scope);
QCoro::Task<QJsonArray> loadPendingTransfers(StoreContainer& container, BuildScope scope);
QCoro::Task<QJsonArray> loadSentTransfers(StoreContainer& container, BuildScope scope);

// What the dashboard and profile stores hold while nobody is signed in.
QJsonObject defaultDashboard();
QJsonObject defaultProfile();

}  // namespace palvex
