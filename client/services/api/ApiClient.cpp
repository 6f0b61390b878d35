/*
 * Sends the application's requests to the service through one chain: wait for set-up, attach the
 * bearer and CSRF tokens, check the URL and header size, run the exchange, and retry once with a
 * fresh CSRF token after a 403. All state sits in a shared `Core` that each coroutine holds by
 * `shared_ptr`. Set-up (`initApiClient`) opens the cookie jar, fetches the first CSRF token, then
 * sets `ready` and releases the waiting requests together. Closing cancels both wait lists, so
 * pending and future exchanges end with a Cancelled failure.
 */
#include "api/ApiClient.h"

#include <format/ErrorMessage.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QScopeGuard>
#include <QSslCertificate>

#include "api/CurlTransport.h"
#include "api/DownloadStream.h"
#include "api/HeaderValue.h"
#include "api/PersistentCookieJar.h"
#include "api/WireExchange.h"

namespace palvex {

// What the client's exchanges share. Every coroutine of the chain holds it instead of the client,
// so the client may go while they are suspended: its destructor closes the core, which ends each
// of them at once.
struct ApiClient::Core {
  // Null once the client is gone; the context of the readiness wake-ups.
  ApiClient* owner = nullptr;
  // Moved in by the constructor, after which `tokenStore` is never null.
  Options options;
  // PEM bytes from the configured CA file, left empty when none is set.
  QByteArray extraCaCertificates;
  std::unique_ptr<PersistentCookieJar> cookieJar;
  std::optional<QString> csrfToken;
  bool ready = false;
  // True only when the settings folder could be created. It turns on the cookie jar on the wire,
  // the auth step and the CSRF retry.
  bool stepsInstalled = false;
  // Requests parked until set-up ends. They are released together by `reachAll`.
  Waits readiness;
  // One ticket per exchange on the wire. Its cancelled state doubles as the client's closed flag.
  Waits exchanges;

  bool closed() const { return exchanges.isCancelled(); }
  void close() {
    // Readiness is cancelled too, so a request still waiting for set-up ends instead of hanging.
    readiness.cancelAll();
    exchanges.cancelAll();
  }
};

namespace {

using Core = ApiClient::Core;

// The failure every path reports once the client is closed or the abandon owner has gone.
HttpError closedFailure(const ApiRequest& request, const HeaderList& headers) {
  return failureOf(request, headers, HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
}

QCoro::Task<void> waitForReadiness(std::shared_ptr<Core> core) {
  if (core->ready) co_return;
  // The result is ignored. On cancellation the caller learns of it through `closed()`, which
  // `sendThroughChain` checks next.
  const bool reached = co_await core->readiness.wait(core->readiness.ticket());
  (void)reached;
}

// One request on the wire, after the request steps.
QCoro::Task<HttpAnswer> perform(std::shared_ptr<Core> core, ApiRequest request, HeaderList headers) {
  const QUrl url = resolveRequestUrl(core->options.settings.serviceBaseUrl, request.path);
  // Set before any check, so that each failure below carries the header list as sent.
  replaceHeader(headers, "X-Requested-With", "XMLHttpRequest");
  if (core->closed()) {
    throw closedFailure(request, headers);
  }
  if (url.scheme() != QLatin1String("https")) {
    // `RemoveUserInfo` keeps any credentials in the URL out of the error text.
    throw failureOf(request, headers, HttpError::Kind::Other,
                    QStringLiteral("Only HTTPS addresses are called, not ") + url.toString(QUrl::RemoveUserInfo));
  }
  // The request was marked abandonable but its owner is already gone, so it is never sent.
  if (request.abandonable && !request.abandonWith) {
    throw closedFailure(request, headers);
  }
  // Cookies go on the wire only when set-up installed the steps.
  WireSetup setup{url, core->extraCaCertificates, core->options.timeouts,
                  core->stepsInstalled ? core->cookieJar.get() : nullptr};
  TransportRequest wire = wireRequestOf(request, headers, setup);
  if (headSizeOf(wire) > kRequestHeadLimit) {
    throw failureOf(request, headers, HttpError::Kind::Other,
                    QStringLiteral("The request's headers are larger than the ") + QString::number(kRequestHeadLimit) +
                        QStringLiteral(" bytes a request may carry"));
  }
  // The ticket exists before the exchange, so a `close()` during the exchange reaches it. `wait`
  // returns false when cancelled, which turns into the exchange's cancellation error.
  const Waits::TicketPtr end = core->exchanges.ticket();
  WireExchange exchange(request, std::move(headers), std::move(wire), std::move(setup), end);
  const bool reached = co_await core->exchanges.wait(end);
  if (!reached) {
    throw exchange.cancelled();
  }
  co_return exchange.outcome();
}

// The read holds its store, which may outlive the client that asked.
QCoro::Task<std::optional<QString>> readJwtTokenKeeping(std::shared_ptr<TokenStore> tokens) {
  // Takes the store by value, so the coroutine frame keeps the store alive even if the client is
  // destroyed meanwhile.
  QCoro::Task<std::optional<QString>> read = tokens->readJwtToken();
  std::optional<QString> token = co_await read;
  co_return token;
}

QCoro::Task<HeaderList> attachAuthHeadersOf(std::shared_ptr<Core> core, ApiRequest request, HeaderList headers) {
  if (needsBearerToken(request.path)) {
    // A protected store that is slow to answer holds no exchange past the client's close.
    QCoro::Task<std::optional<std::optional<QString>>> read =
        core->exchanges.race(readJwtTokenKeeping(core->options.tokenStore));
    const std::optional<std::optional<QString>> stored = co_await read;
    if (!stored) {
      throw closedFailure(request, headers);
    }
    const std::optional<QString>& token = *stored;
    // No stored token, or an empty one, sends the request without an Authorization header.
    if (token && !token->isEmpty()) {
      replaceHeader(headers, "Authorization", "Bearer " + token->toUtf8());
    }
  }
  static const QByteArray writeMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
  // The CSRF header goes only on these exact method names, on non-exempt paths, and only once a
  // token is held.
  if (core->csrfToken && !isCsrfExempt(request.path) &&
      std::find(std::begin(writeMethods), std::end(writeMethods), request.method) != std::end(writeMethods)) {
    replaceHeader(headers, "x-csrf-token", core->csrfToken->toUtf8());
  }
  co_return headers;
}

// One pass through the request steps and the network; a failure of the steps becomes a failed
// exchange like any other.
QCoro::Task<HttpAnswer> attempt(std::shared_ptr<Core> core, ApiRequest request, HeaderList headers) {
  if (core->stepsInstalled) {
    std::optional<HttpError> stepFailure;
    try {
      QCoro::Task<HeaderList> attach = attachAuthHeadersOf(core, request, headers);
      headers = co_await attach;
    } catch (const HttpError&) {
      throw;
    } catch (const std::exception& error) {
      // Any other step error, such as the token store's, becomes an HttpError of kind Other. The
      // original text goes in `underlying`, and method, path and headers are added below.
      stepFailure.emplace(HttpError::Kind::Other, QString());
      stepFailure->underlying = errorTextOf(error);
    }
    if (stepFailure) {
      stepFailure->method = request.method;
      stepFailure->path = request.path;
      stepFailure->requestHeaders = headers;
      throw *stepFailure;
    }
  }
  QCoro::Task<HttpAnswer> wire = perform(core, request, std::move(headers));
  co_return co_await wire;
}

QCoro::Task<void> fetchCsrfToken(std::shared_ptr<Core> core);

// Readiness, the request steps, the network and the CSRF retry after a refusal with 403.
QCoro::Task<HttpAnswer> sendThroughChain(std::shared_ptr<Core> core, ApiRequest request, bool awaitReadiness) {
  // The CSRF fetch passes false. It runs inside set-up before `ready` is set, so waiting for
  // readiness there would never end.
  if (awaitReadiness) {
    QCoro::Task<void> readiness = waitForReadiness(core);
    co_await readiness;
  }
  if (core->closed()) {
    throw closedFailure(request, request.headers);
  }

  std::optional<HttpError> first;
  try {
    QCoro::Task<HttpAnswer> once = attempt(core, request, request.headers);
    co_return co_await once;
  } catch (const HttpError& failure) {
    first = failure;
  }

  // One retry at most, and only for a 403 on a non-exempt path with the steps installed and the
  // client still open.
  if (!core->stepsInstalled || first->status() != 403 || isCsrfExempt(request.path) || core->closed()) {
    throw *first;
  }
  QCoro::Task<void> refetch = fetchCsrfToken(core);
  co_await refetch;
  // If the refetch got no token, repeating the request is pointless, so the original 403 stands.
  if (!core->csrfToken) {
    throw *first;
  }
  // Starts from the caller's headers with the fresh token. The auth step re-attaches the same
  // token on the retry.
  HeaderList headers = request.headers;
  replaceHeader(headers, "x-csrf-token", core->csrfToken->toUtf8());
  std::optional<HttpAnswer> retried;
  try {
    QCoro::Task<HttpAnswer> again = attempt(core, request, std::move(headers));
    retried = co_await again;
  } catch (...) {
    // The caller sees the refusal that started the retry, not the retry's own failure.
  }
  if (!retried) {
    throw *first;
  }
  co_return std::move(*retried);
}

QCoro::Task<void> fetchCsrfToken(std::shared_ptr<Core> core) {
  ApiRequest request;
  request.path = QStringLiteral("/api/csrf-token");
  try {
    QCoro::Task<HttpAnswer> fetch = sendThroughChain(core, request, false);
    const HttpAnswer answer = co_await fetch;
    // Only a 200 with a JSON object body is used.
    if (answer.status == 200 && answer.body.isObject()) {
      const QJsonValue token = answer.body.json.toObject().value(QLatin1String("csrfToken"));
      // A missing member clears the token. A non-string value, or one not allowed in a header,
      // leaves the previous token in place.
      if (token.isUndefined()) {
        core->csrfToken.reset();
      } else if (token.isString() && isValidHeaderValue(token.toString())) {
        core->csrfToken = token.toString();
      }
    }
  } catch (...) {
    // Without a token the first refused write fetches it again.
  }
}

QCoro::Task<void> initApiClient(std::shared_ptr<Core> core) {
  const QString folder = settingsFolder(core->options.settings);
  // If the folder cannot be made, the client still becomes ready, but without cookies, auth
  // headers or the CSRF retry.
  if (!folder.isEmpty() && QDir().mkpath(folder)) {
    core->cookieJar = std::make_unique<PersistentCookieJar>(cookieFolder(core->options.settings));
    core->cookieJar->load();
    core->stepsInstalled = true;
    QCoro::Task<void> fetch = fetchCsrfToken(core);
    co_await fetch;
  }
  core->ready = true;
  // `owner` is null if the client was destroyed during the fetch. Its close has then already ended
  // the waiters, and there is nobody to signal.
  if (core->owner) {
    // The waiting requests go on from the event loop, all released together.
    core->readiness.reachAll(core->owner);
    Q_EMIT core->owner->becameReady();
  }
}

QCoro::Task<void> refreshCsrfTokenOf(std::shared_ptr<Core> core) {
  // Waits for set-up first, so the refresh never races the initial fetch. Once closed, the fetch's
  // closed failure is swallowed.
  QCoro::Task<void> readiness = waitForReadiness(core);
  co_await readiness;
  QCoro::Task<void> fetch = fetchCsrfToken(core);
  co_await fetch;
}

}  // namespace

ApiClient::ApiClient(Options options, QObject* parent) : QObject(parent), core_(std::make_shared<Core>()) {
  core_->owner = this;
  core_->options = std::move(options);
  Options& o = core_->options;
  // A caller may leave the store empty, and a default one is made here.
  if (!o.tokenStore) {
    o.tokenStore = std::make_shared<TokenStore>();
  }
  if (!o.settings.caFile.isEmpty()) {
    // Trusted beside the system's roots; validation itself stays on.
    QFile ca(o.settings.caFile);
    if (ca.open(QIODevice::ReadOnly)) {
      core_->extraCaCertificates = ca.readAll();
    }
    // An unreadable file reads as empty and fails this check too, so a named but unusable CA file
    // throws before set-up starts.
    if (QSslCertificate::fromData(core_->extraCaCertificates, QSsl::Pem).isEmpty()) {
      throw SettingsError("PALVEX_CA_FILE names no readable PEM certificates: \"" + o.settings.caFile.toStdString() +
                          "\"");
    }
  }
  // Set-up starts last, once the options and certificates are final.
  init_ = initApiClient(core_);
}

ApiClient::~ApiClient() {
  // Cleared before closing, so that nothing resumed by the close signals a half-destroyed object.
  core_->owner = nullptr;
  core_->close();
}

ApiClient& ApiClient::instance() {
  // Requests and their cookies outlast every page; the application object's end closes it, so
  // nothing waits on it once main has returned.
  static QPointer<ApiClient> client;
  // The QPointer turns null when the application object deletes the client, so a later call builds
  // a new one.
  if (!client) {
    Options options;
    options.settings = loadServiceSettings();
    options.tokenStore = std::make_shared<TokenStore>();
    client = new ApiClient(std::move(options), QCoreApplication::instance());
  }
  return *client;
}

QCoro::Task<HttpAnswer> ApiClient::send(ApiRequest request) {
  return sendThroughChain(core_, std::move(request), true);
}

QCoro::Task<HeaderList> ApiClient::attachAuthHeaders(ApiRequest request, HeaderList headers) {
  return attachAuthHeadersOf(core_, std::move(request), std::move(headers));
}

QCoro::Task<void> ApiClient::refreshCsrfToken() { return refreshCsrfTokenOf(core_); }

std::optional<QString> ApiClient::csrfToken() const { return core_->csrfToken; }

bool ApiClient::isReady() const { return core_->ready; }

QCoro::Task<void> ApiClient::waitUntilReady() { return waitForReadiness(core_); }

void ApiClient::forgetCookies() {
  if (core_->cookieJar) {
    core_->cookieJar->forgetAll();
  }
}

void ApiClient::close() { core_->close(); }

bool ApiClient::isClosed() const { return core_->closed(); }

int ApiClient::exchangesUnderWay() const {
  // Counts requests still waiting for set-up together with those on the wire.
  return int(core_->readiness.suspendedCount() + core_->exchanges.suspendedCount());
}

const ServiceSettings& ApiClient::settings() const { return core_->options.settings; }

TokenStore& ApiClient::tokenStore() { return *core_->options.tokenStore; }

const ApiClientTimeouts& ApiClient::timeouts() const { return core_->options.timeouts; }

PersistentCookieJar* ApiClient::cookieJar() const { return core_->cookieJar.get(); }

}  // namespace palvex
