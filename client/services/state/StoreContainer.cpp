#include "state/StoreContainer.h"

#include <QPointer>
#include <memory>
#include <stdexcept>

#include "api/ApiException.h"
#include "api/ServiceApi.h"

namespace palvex {
namespace {

// Every co_await below stands in a statement of its own and awaits a named task: g++ 12
// miscompiles one inside a condition (`if (!co_await ...)` resumes a destroyed frame) and can
// destroy the temporaries of a co_await expression twice.

// A container may go while one of its builds still waits (a client of a test or tool closed
// early): each build keeps the token store it uses alive in its own frame and reads nothing else
// of the container after waiting unless the container is still there. It holds the API client
// only while it starts a call, never across a suspension, so the client goes with the container
// and its going ends the call with the cancellation error; the build's result is thrown away.

// The token test: signed in exactly when jwt_token holds a non-empty text. Read once, so
// sign-in and sign-out alone do not rebuild the stores that use it.
QCoro::Task<bool> hasSessionToken(std::shared_ptr<TokenStore> tokens) {
  QCoro::Task<std::optional<QString>> read = tokens->readJwtToken();
  const std::optional<QString> token = co_await read;
  co_return token && !token->isEmpty();
}

QCoro::Task<std::optional<Session>> loadSessionKeeping(std::shared_ptr<TokenStore> tokens) {
  QCoro::Task<std::optional<Session>> load = loadSession(*tokens);
  std::optional<Session> session = co_await load;
  co_return session;
}

// The API client of a container that is still there.
ApiClient& apiClientOf(const QPointer<StoreContainer>& container) {
  if (!container) throw std::runtime_error("The client was closed");
  return container->apiClientProvider().read();
}

// The session test: watches the session store, so these stores start over after sign-in and
// sign-out; no session at this moment, loaded or not, means signed out.
void requireSession(StoreContainer& container, const BuildScope& scope) {
  const AsyncValue<std::optional<Session>> session = scope.watch(container.sessionProvider());
  if (!session.hasValue() || !session.value()) throw std::runtime_error("Not logged in");
}

std::shared_ptr<TokenStore> makeTokenStore(const StoreContainer::Options& options) {
  if (!options.settings) return std::make_shared<TokenStore>();
  auto backend = options.secureStore
                     ? options.secureStore
                     : std::make_shared<PlatformSecureStore>(keychainServiceName(options.settings->profile));
  return std::make_shared<TokenStore>(std::move(backend));
}

}  // namespace

QJsonObject defaultDashboard() {
  return QJsonObject{
      {QStringLiteral("credit"), 0},
      {QStringLiteral("sentCount"), 0},
      {QStringLiteral("receivedCount"), 0},
      {QStringLiteral("accountAge"), QString()},
      {QStringLiteral("recentActivity"), QJsonArray()},
  };
}

QJsonObject defaultProfile() {
  return QJsonObject{
      {QStringLiteral("username"), QString()}, {QStringLiteral("email"), QString()},
      {QStringLiteral("role"), QString()},     {QStringLiteral("created_at"), QString()},
      {QStringLiteral("credit"), 0},           {QStringLiteral("totp_enabled"), false},
  };
}

StoreContainer::StoreContainer(QObject* parent) : StoreContainer(Options{}, parent) {}

StoreContainer::StoreContainer(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      tokenStore_([this] { return makeTokenStore(options_); }),
      apiClient_([this]() -> std::shared_ptr<ApiClient> {
        if (!options_.settings) return std::shared_ptr<ApiClient>(&ApiClient::instance(), [](ApiClient*) {});
        ApiClient::Options clientOptions;
        clientOptions.settings = *options_.settings;
        clientOptions.tokenStore = tokenStore_.shared();
        clientOptions.timeouts = options_.timeouts;
        return std::make_shared<ApiClient>(std::move(clientOptions));
      }),
      authController_([this] {
        AuthController::Wiring wiring;
        wiring.tokenStore = [this] { return tokenStore_.shared(); };
        wiring.apiClient = [this]() -> ApiClient& { return apiClient_.read(); };
        // Another person's session, or none: the one held must not show while the new one loads.
        wiring.invalidateSession = [this] { session_.reset(); };
        wiring.forgetUserData = [this] { forgetUserData(); };
        return std::make_shared<AuthController>(std::move(wiring));
      }),
      session_([this](BuildScope) { return loadSessionKeeping(tokenStore_.shared()); }, this),
      notifications_([this](BuildScope) { return loadNotifications(*this); }, this),
      dashboard_([this](BuildScope) { return loadDashboard(*this); }, this),
      rateLimited_([] { return std::make_unique<RateLimitNotifier>(); }, this),
      profile_([this](BuildScope) { return loadProfile(*this); }, this),
      unreadCount_([] { return std::make_unique<UnreadCountNotifier>(); }, this),
      balance_([this](BuildScope) { return loadBalance(*this); }, this),
      receivedTransfers_([this](BuildScope scope) { return loadReceivedTransfers(*this, scope); }, this),
      pendingTransfers_([this](BuildScope scope) { return loadPendingTransfers(*this, scope); }, this),
      sentTransfers_([this](BuildScope scope) { return loadSentTransfers(*this, scope); }, this),
      transferRequests_([this] { return std::make_unique<TransferRequestsNotifier>(*this); }, this) {}

StoreContainer::~StoreContainer() = default;

void StoreContainer::forgetUserData() {
  notifications_.reset();
  dashboard_.reset();
  profile_.reset();
  balance_.reset();
  receivedTransfers_.reset();
  pendingTransfers_.reset();
  sentTransfers_.reset();
  rateLimited_.notifier().clearRateLimited();
  unreadCount_.notifier().setState(0);
  transferRequests_.notifier().setState({});
}

namespace {

// The build of a store that shows a default while nobody is signed in: that default without
// asking the service, else what fetch gets from it.
template <typename T>
QCoro::Task<T> loadWhenSignedIn(StoreContainer& container, T signedOut,
                                QCoro::Task<T> (*fetch)(ApiClient& api, StoreContainer& container)) {
  const QPointer<StoreContainer> alive(&container);
  QCoro::Task<bool> tokenTest = hasSessionToken(container.tokenStoreProvider().shared());
  const bool signedIn = co_await tokenTest;
  if (!signedIn) co_return signedOut;
  ApiClient& api = apiClientOf(alive);
  QCoro::Task<T> fetching = fetch(api, *alive);
  T value = co_await fetching;
  co_return value;
}

// Status 429 raises the rate-limit flag and any other answer lowers it.
QCoro::Task<QJsonObject> fetchDashboardNotingRateLimit(ApiClient& api, StoreContainer& container) {
  const QPointer<RateLimitNotifier> rateLimited(&container.rateLimitedProvider().notifier());
  QJsonObject dashboard;
  try {
    QCoro::Task<QJsonObject> fetch = fetchDashboard(api);
    dashboard = co_await fetch;
  } catch (const ApiException& e) {
    if (e.statusCode() == 429 && rateLimited) rateLimited->markRateLimited();
    throw;
  }
  if (rateLimited) rateLimited->clearRateLimited();
  co_return dashboard;
}

}  // namespace

QCoro::Task<QJsonArray> loadNotifications(StoreContainer& container) {
  return loadWhenSignedIn<QJsonArray>(container, QJsonArray(),
                                      [](ApiClient& api, StoreContainer&) { return fetchNotifications(api); });
}

QCoro::Task<QJsonObject> loadDashboard(StoreContainer& container) {
  return loadWhenSignedIn<QJsonObject>(container, defaultDashboard(), &fetchDashboardNotingRateLimit);
}

QCoro::Task<QJsonObject> loadProfile(StoreContainer& container) {
  return loadWhenSignedIn<QJsonObject>(container, defaultProfile(),
                                       [](ApiClient& api, StoreContainer&) { return fetchProfile(api); });
}

QCoro::Task<qint64> loadBalance(StoreContainer& container) {
  return loadWhenSignedIn<qint64>(container, 0, [](ApiClient& api, StoreContainer&) { return fetchBalance(api); });
}

namespace {

// The build of a transfer list, which needs a session.
QCoro::Task<QJsonArray> loadWithSession(StoreContainer& container, BuildScope scope,
                                        QCoro::Task<QJsonArray> (*fetch)(ApiClient& api)) {
  requireSession(container, scope);
  QCoro::Task<QJsonArray> fetching = fetch(container.apiClientProvider().read());
  QJsonArray list = co_await fetching;
  co_return list;
}

}  // namespace

QCoro::Task<QJsonArray> loadReceivedTransfers(StoreContainer& container, BuildScope scope) {
  return loadWithSession(container, std::move(scope), &fetchReceivedTransfers);
}

QCoro::Task<QJsonArray> loadPendingTransfers(StoreContainer& container, BuildScope scope) {
  return loadWithSession(container, std::move(scope), &fetchPendingTransfers);
}

QCoro::Task<QJsonArray> loadSentTransfers(StoreContainer& container, BuildScope scope) {
  requireSession(container, scope);
  QCoro::Task<QJsonObject> fetch = fetchSentTransfers(container.apiClientProvider().read());
  const QJsonObject answer = co_await fetch;
  const QJsonValue transfers = answer.value(QStringLiteral("transfers"));
  if (!transfers.isArray()) throw UnexpectedAnswerError("The sent transfers answer holds no transfers list");
  const QJsonArray list = transfers.toArray();
  for (const QJsonValue& element : list) {
    if (!element.isObject())
      throw UnexpectedAnswerError("The sent transfers list holds an entry that is not an object");
  }
  co_return list;
}

QCoro::Task<bool> TransferRequestsNotifier::sendRequest(QString receiverUsername) {
  const QPointer<TransferRequestsNotifier> self(this);
  QCoro::Task<QJsonObject> request = requestTransfer(container_.apiClientProvider().read(), receiverUsername);
  const QJsonObject answer = co_await request;
  if (answer.value(QStringLiteral("success")) == QJsonValue(true)) {
    const QJsonValue transferId = answer.value(QStringLiteral("transferId"));
    if (!transferId.isString()) throw UnexpectedAnswerError("The transfer request answer holds no transfer id");
    // The request stands on the service even when its client has closed meanwhile.
    if (!self) co_return true;
    QList<TransferRequestItem> items = state();
    items.prepend(TransferRequestItem{transferId.toString(), receiverUsername});
    setState(std::move(items));
    co_return true;
  }
  const QJsonValue message = answer.value(QStringLiteral("message"));
  throw std::runtime_error(message.isString() ? message.toString().toStdString() : "Request failed");
}

}  // namespace palvex
