#pragma once

#include "api/ApiClient.h"
#include "api/ServiceSettings.h"
#include "api/Session.h"
#include "api/TokenStore.h"
#include "state/Notifiers.h"
#include "state/Store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <memory>
#include <optional>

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

    ValueStore<TokenStore>& tokenStoreProvider() { return m_tokenStore; }
    ValueStore<ApiClient>& apiClientProvider() { return m_apiClient; }
    ValueStore<AuthController>& authControllerProvider() { return m_authController; }
    FutureStore<std::optional<Session>>& sessionProvider() { return m_session; }

    FutureStore<QJsonArray>& notificationsProvider() { return m_notifications; }
    FutureStore<QJsonObject>& dashboardProvider() { return m_dashboard; }
    NotifierStore<RateLimitNotifier>& rateLimitedProvider() { return m_rateLimited; }
    FutureStore<QJsonObject>& profileProvider() { return m_profile; }
    NotifierStore<UnreadCountNotifier>& unreadCountProvider() { return m_unreadCount; }
    FutureStore<qint64>& balanceProvider() { return m_balance; }
    FutureStore<QJsonArray>& receivedTransfersProvider() { return m_receivedTransfers; }
    FutureStore<QJsonArray>& pendingTransfersProvider() { return m_pendingTransfers; }
    FutureStore<QJsonArray>& sentTransfersProvider() { return m_sentTransfers; }
    NotifierStore<TransferRequestsNotifier>& transferRequestsProvider() { return m_transferRequests; }

    // Empties the stores that hold one user's data (sign-out does this): the lists, counts,
    // balance, profile and dashboard start over as at the first build, the notifiers at their
    // initial state.
    void forgetUserData();

private:
    Options m_options;
    // Declared first, so they outlive every store that uses them.
    ValueStore<TokenStore> m_tokenStore;
    ValueStore<ApiClient> m_apiClient;
    ValueStore<AuthController> m_authController;
    FutureStore<std::optional<Session>> m_session;
    FutureStore<QJsonArray> m_notifications;
    FutureStore<QJsonObject> m_dashboard;
    NotifierStore<RateLimitNotifier> m_rateLimited;
    FutureStore<QJsonObject> m_profile;
    NotifierStore<UnreadCountNotifier> m_unreadCount;
    FutureStore<qint64> m_balance;
    FutureStore<QJsonArray> m_receivedTransfers;
    FutureStore<QJsonArray> m_pendingTransfers;
    FutureStore<QJsonArray> m_sentTransfers;
    NotifierStore<TransferRequestsNotifier> m_transferRequests;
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

} // namespace palvex
