#include "api/ApiClient.h"

#include <format/ErrorMessage.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTimer>

#include "api/CurlTransport.h"
#include "api/DownloadStream.h"
#include "api/HeaderValue.h"
#include "api/PersistentCookieJar.h"

namespace palvex {

namespace {

void replaceHeader(HeaderList& headers, const QByteArray& name, const QByteArray& value) {
  for (auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      header.second = value;
      return;
    }
  }
  headers.append({name, value});
}

bool hasHeader(const HeaderList& headers, const QByteArray& name) {
  for (const auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

QString durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return QString::number(duration.count() / 1000) + QStringLiteral(" s");
  }
  return QString::number(duration.count()) + QStringLiteral(" ms");
}

// A failed exchange, carrying what was asked, whichever connection carried it.
HttpError failureOf(const ApiRequest& request, const HeaderList& headers, HttpError::Kind kind, QString description) {
  HttpError error(kind, std::move(description));
  error.method = request.method;
  error.path = request.path;
  error.requestHeaders = headers;
  return error;
}

// A request that ran out of one of its waits, said alike whichever connection carried it.
QString timeoutText(HttpError::Kind kind, const ApiClientTimeouts& t, bool longTransfer) {
  switch (kind) {
    case HttpError::Kind::ConnectionTimeout:
      return QStringLiteral("Connecting to the service took longer than ") + durationText(t.connect);
    case HttpError::Kind::SendTimeout:
      return QStringLiteral("Sending the request took longer than ") + durationText(t.longTransfer);
    default:
      return QStringLiteral("Receiving the answer took longer than ") +
             durationText(longTransfer ? t.longTransfer : t.receive);
  }
}

AnswerBody decodeBody(const QByteArray& bytes, const QByteArray& contentType, ApiRequest::AnswerAs answerAs) {
  AnswerBody body;
  if (bytes.isEmpty() && answerAs != ApiRequest::AnswerAs::PlainText) {
    return body;
  }
  if (answerAs == ApiRequest::AnswerAs::Decoded && contentType.toLower().contains("json")) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
      body.kind = AnswerBody::Kind::Json;
      body.json = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
      return body;
    }
  }
  body.kind = AnswerBody::Kind::Text;
  body.text = QString::fromUtf8(bytes);
  return body;
}

// Resumes the exchange's coroutine from the event loop once, never from inside a signal.
struct EndOfExchange {
  std::coroutine_handle<> waiter;
  bool reached = false;

  // What the coroutine awaits; the awaiting machinery may copy it, so it only points here.
  struct Awaiter {
    EndOfExchange* end;
    bool await_ready() const noexcept { return end->reached; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { end->waiter = handle; }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }

  void reach(QObject* context) {
    if (reached) {
      return;
    }
    reached = true;
    if (std::coroutine_handle<> handle = std::exchange(waiter, {})) {
      QMetaObject::invokeMethod(
          context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
  }
};

}  // namespace

ApiClient::ApiClient(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  if (!options_.tokenStore) {
    options_.tokenStore = std::make_shared<TokenStore>();
  }
  if (!options_.settings.caFile.isEmpty()) {
    // Trusted beside the system's roots; validation itself stays on.
    QFile ca(options_.settings.caFile);
    if (ca.open(QIODevice::ReadOnly)) {
      extraCaCertificates_ = ca.readAll();
    }
    if (QSslCertificate::fromData(extraCaCertificates_, QSsl::Pem).isEmpty()) {
      throw SettingsError("PALVEX_CA_FILE names no readable PEM certificates: \"" +
                          options_.settings.caFile.toStdString() + "\"");
    }
  }
  init_ = initApiClient();
}

ApiClient::~ApiClient() = default;

ApiClient& ApiClient::instance() {
  // Lives until the process ends: requests and their cookies outlast every page.
  static ApiClient* client = nullptr;
  if (!client) {
    Options options;
    options.settings = loadServiceSettings();
    options.tokenStore = std::make_shared<TokenStore>();
    client = new ApiClient(std::move(options));
  }
  return *client;
}

QCoro::Task<void> ApiClient::initApiClient() {
  const QString folder = settingsFolder(options_.settings);
  if (!folder.isEmpty() && QDir().mkpath(folder)) {
    cookieJar_ = new PersistentCookieJar(cookieFolder(options_.settings));
    cookieJar_->load();
    cookieJar_->setParent(this);
    stepsInstalled_ = true;
    co_await fetchCsrfToken();
  }
  ready_ = true;
  // The waiting requests go on from the event loop, all released together.
  for (std::coroutine_handle<> waiter : std::exchange(readyWaiters_, {})) {
    QMetaObject::invokeMethod(
        this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
  }
  Q_EMIT becameReady();
}

QCoro::Task<void> ApiClient::waitUntilReady() { co_await ReadyAwaiter{this}; }

void ApiClient::forgetCookies() {
  if (cookieJar_) {
    cookieJar_->forgetAll();
  }
}

QCoro::Task<void> ApiClient::refreshCsrfToken() {
  co_await waitUntilReady();
  co_await fetchCsrfToken();
}

QCoro::Task<void> ApiClient::fetchCsrfToken() {
  ApiRequest request;
  request.path = QStringLiteral("/api/csrf-token");
  try {
    const HttpAnswer answer = co_await sendThroughChain(request, false);
    if (answer.status == 200 && answer.body.isObject()) {
      const QJsonValue token = answer.body.json.toObject().value(QLatin1String("csrfToken"));
      if (token.isUndefined()) {
        csrfToken_.reset();
      } else if (token.isString() && isValidHeaderValue(token.toString())) {
        csrfToken_ = token.toString();
      }
    }
  } catch (...) {
    // Without a token the first refused write fetches it again.
  }
}

QCoro::Task<HttpAnswer> ApiClient::send(ApiRequest request) {
  co_return co_await sendThroughChain(std::move(request), true);
}

QCoro::Task<HeaderList> ApiClient::attachAuthHeaders(const ApiRequest& request, HeaderList headers) {
  if (needsBearerToken(request.path)) {
    const std::optional<QString> token = co_await options_.tokenStore->readJwtToken();
    if (token && !token->isEmpty()) {
      replaceHeader(headers, "Authorization", "Bearer " + token->toUtf8());
    }
  }
  static const QByteArray writeMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
  if (csrfToken_ && !isCsrfExempt(request.path) &&
      std::find(std::begin(writeMethods), std::end(writeMethods), request.method) != std::end(writeMethods)) {
    replaceHeader(headers, "x-csrf-token", csrfToken_->toUtf8());
  }
  co_return headers;
}

QCoro::Task<HttpAnswer> ApiClient::sendThroughChain(ApiRequest request, bool waitForReadiness) {
  if (waitForReadiness) {
    co_await waitUntilReady();
  }

  // One pass through the request steps and the network; failures of the steps become failed
  // exchanges like any other.
  auto attempt = [this](const ApiRequest& req, HeaderList headers) -> QCoro::Task<HttpAnswer> {
    if (stepsInstalled_) {
      std::optional<HttpError> stepFailure;
      try {
        headers = co_await attachAuthHeaders(req, std::move(headers));
      } catch (const std::exception& error) {
        stepFailure.emplace(HttpError::Kind::Other, QString());
        stepFailure->underlying = errorTextOf(error);
      }
      if (stepFailure) {
        stepFailure->method = req.method;
        stepFailure->path = req.path;
        stepFailure->requestHeaders = headers;
        throw *stepFailure;
      }
    }
    co_return co_await perform(req, std::move(headers));
  };

  std::optional<HttpError> first;
  try {
    co_return co_await attempt(request, request.headers);
  } catch (const HttpError& failure) {
    first = failure;
  }

  if (!stepsInstalled_ || first->status() != 403 || isCsrfExempt(request.path)) {
    throw *first;
  }
  co_await fetchCsrfToken();
  if (!csrfToken_) {
    throw *first;
  }
  HeaderList headers = request.headers;
  replaceHeader(headers, "x-csrf-token", csrfToken_->toUtf8());
  std::optional<HttpAnswer> retried;
  try {
    retried = co_await attempt(request, std::move(headers));
  } catch (...) {
    // The caller sees the refusal that started the retry, not the retry's own failure.
  }
  if (!retried) {
    throw *first;
  }
  co_return std::move(*retried);
}

QCoro::Task<HttpAnswer> ApiClient::perform(const ApiRequest& request, HeaderList headers) {
  const QUrl url = resolveRequestUrl(options_.settings.serviceBaseUrl, request.path);
  replaceHeader(headers, "X-Requested-With", "XMLHttpRequest");
  auto failure = [&](HttpError::Kind kind, QString description) {
    return failureOf(request, headers, kind, std::move(description));
  };
  if (url.scheme() != QLatin1String("https")) {
    throw failure(HttpError::Kind::Other,
                  QStringLiteral("Only HTTPS addresses are called, not ") + url.toString(QUrl::RemoveUserInfo));
  }
  if (request.abandonable && !request.abandonWith) {
    throw failure(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
  }

  TransportRequest wire;
  wire.method = request.method;
  wire.url = url;
  wire.extraCaCertificates = extraCaCertificates_;
  if (!request.multipart.isEmpty()) {
    for (const MultipartField& field : request.multipart) {
      wire.form.append(FormField{field.name.toUtf8(), field.content,
                                 field.fileName ? std::optional(field.fileName->toUtf8()) : std::nullopt,
                                 field.contentType.toUtf8()});
    }
    // The form's own content type carries its boundary.
    for (auto it = headers.begin(); it != headers.end();) {
      it = it->first.compare("Content-Type", Qt::CaseInsensitive) == 0 ? headers.erase(it) : it + 1;
    }
  } else if (request.rawBody) {
    wire.body = *request.rawBody;
    if (!hasHeader(headers, "Content-Type")) {
      replaceHeader(headers, "Content-Type", request.rawContentType);
    }
    replaceHeader(headers, "Content-Length", QByteArray::number(wire.body->size()));
  } else if (request.jsonBody) {
    wire.body = serializeJsonMembers(*request.jsonBody);
    if (!hasHeader(headers, "Content-Type")) {
      replaceHeader(headers, "Content-Type", "application/json");
    }
  }
  wire.headers = headers;
  // The cookie step: the stored cookies go out with the request, and every answer's go in.
  const bool cookies = stepsInstalled_ && cookieJar_;
  if (cookies) {
    QByteArray cookieHeader;
    for (const QNetworkCookie& cookie : cookieJar_->cookiesForUrl(url)) {
      if (!cookieHeader.isEmpty()) {
        cookieHeader += "; ";
      }
      cookieHeader += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    if (!cookieHeader.isEmpty()) {
      wire.headers.append({"Cookie", cookieHeader});
    }
  }

  // The reply goes with this client: an exchange still running when the client is gone never
  // resumes the calls that waited for it.
  TransportReply* r = CurlTransport::instance().start(std::move(wire), this);
  const auto release = qScopeGuard([reply = QPointer<TransportReply>(r)] {
    if (reply) {
      reply->deleteLater();
    }
  });

  // Time-outs by phase: connecting, sending the body, waiting for and receiving the answer.
  enum class Phase { Connecting, Sending, Receiving };
  Phase phase = Phase::Connecting;
  std::optional<Phase> timedOutIn;
  bool abandoned = false;
  const auto& t = options_.timeouts;
  QTimer timer;
  timer.setSingleShot(true);
  auto limitFor = [&](Phase p) -> std::optional<std::chrono::milliseconds> {
    switch (p) {
      case Phase::Connecting:
        return t.connect;
      case Phase::Sending:
        return request.longTransfer ? std::optional(t.longTransfer) : std::nullopt;
      case Phase::Receiving:
        return request.longTransfer ? t.longTransfer : t.receive;
    }
    return std::nullopt;
  };
  auto enter = [&](Phase p) {
    phase = p;
    if (auto limit = limitFor(p)) {
      timer.start(*limit);
    } else {
      timer.stop();
    }
  };
  enter(Phase::Connecting);
  QObject::connect(&timer, &QTimer::timeout, r, [&, r] {
    timedOutIn = phase;
    r->abort();
  });
  if (request.abandonWith) {
    // Bound to the timer, which ends with this exchange: the reply itself outlives it until
    // its deferred delete, and the flag it sets would be gone by then.
    QObject::connect(request.abandonWith.data(), &QObject::destroyed, &timer, [&abandoned, r] {
      abandoned = true;
      r->abort();
    });
  }

  auto isSuccess = [](std::optional<int> status) { return status && *status >= 200 && *status <= 299; };

  // A success answer asked for as a stream goes to the stream block by block; every other answer
  // is gathered up to its limit.
  const QPointer<DownloadStream> stream = request.answerAs == ApiRequest::AnswerAs::Stream ? request.stream : nullptr;
  bool toStream = false;
  bool overLimit = false;
  QByteArray received;
  auto streamFull = [&] { return toStream && stream && stream->room() == 0; };
  auto cutOverLimit = [&] {
    overLimit = true;
    r->abort();
  };
  auto take = [&](bool finished) {
    if (overLimit) {
      return;
    }
    if (toStream) {
      // Blocks of a size of their own, however the service frames its bytes.
      while (stream && stream->room() > 0) {
        const qint64 available = r->bytesAvailable();
        if (available == 0 || (!finished && available < std::min(kMinStreamBlock, stream->room()))) {
          break;
        }
        stream->addBlock(r->read(std::min(available, stream->room())));
      }
      if (streamFull()) {
        // Waiting for the reader is no silence of the service's.
        timer.stop();
      }
      return;
    }
    const qint64 available = r->bytesAvailable();
    if (received.size() + available > request.answerLimit) {
      cutOverLimit();
      return;
    }
    received += r->read(available);
  };
  QObject::connect(r, &TransportReply::uploadProgress, &timer, [&](qint64 sent) {
    if (phase != Phase::Receiving && sent > 0) {
      enter(Phase::Sending);
    }
  });
  QObject::connect(r, &TransportReply::requestSent, &timer, [&] { enter(Phase::Receiving); });
  QObject::connect(r, &TransportReply::headReceived, &timer, [&, r] {
    enter(Phase::Receiving);
    toStream = stream && isSuccess(r->status());
    if (cookies) {
      for (const auto& [name, value] : r->headers()) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
          cookieJar_->setCookiesFromUrl(QNetworkCookie::parseCookies(value), url);
        }
      }
    }
    const std::optional<QByteArray> length = r->header("Content-Length");
    if (!toStream && length && length->trimmed().toLongLong() > request.answerLimit) {
      cutOverLimit();
    }
  });
  QObject::connect(r, &TransportReply::readyRead, &timer, [&] {
    if (!streamFull()) {
      enter(Phase::Receiving);
    }
    take(false);
  });
  if (stream) {
    QObject::connect(stream.data(), &DownloadStream::drained, &timer, [&] {
      if (phase == Phase::Receiving && !timer.isActive()) {
        enter(Phase::Receiving);
      }
      take(r->isFinished());
    });
  }

  // The exchange ends when the reply has finished and, for a stream, the reader has taken the
  // whole body (or is gone).
  bool finished = false;
  EndOfExchange end;
  auto checkEnd = [&] {
    if (finished && !(toStream && stream && r->bytesAvailable() > 0 && !timedOutIn && !overLimit && !r->failed())) {
      end.reach(this);
    }
  };
  QObject::connect(r, &TransportReply::finished, &timer, [&] {
    finished = true;
    take(true);
    checkEnd();
  });
  if (stream) {
    QObject::connect(stream.data(), &DownloadStream::drained, &timer, checkEnd);
    QObject::connect(stream.data(), &QObject::destroyed, &timer, checkEnd);
  }
  co_await end.wait();
  timer.stop();
  const std::optional<int> status = r->status();

  if (timedOutIn) {
    switch (*timedOutIn) {
      case Phase::Connecting:
        throw failure(HttpError::Kind::ConnectionTimeout,
                      timeoutText(HttpError::Kind::ConnectionTimeout, t, request.longTransfer));
      case Phase::Sending:
        throw failure(HttpError::Kind::SendTimeout, timeoutText(HttpError::Kind::SendTimeout, t, request.longTransfer));
      case Phase::Receiving:
        throw failure(HttpError::Kind::ReceiveTimeout,
                      timeoutText(HttpError::Kind::ReceiveTimeout, t, request.longTransfer));
    }
  }
  if (overLimit) {
    throw failure(HttpError::Kind::Other, QStringLiteral("The service's answer is larger than the ") +
                                              QString::number(request.answerLimit) +
                                              QStringLiteral(" bytes this call accepts"));
  }
  if (abandoned || (stream.isNull() && request.stream)) {
    throw failure(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
  }
  if (r->failed()) {
    // No answer, or one cut before its end: either way nothing of it is used.
    throw failure(HttpError::Kind::ConnectionError, r->errorString());
  }

  HttpAnswer answer;
  answer.status = status.value_or(0);
  answer.headers = r->headers();
  static const int redirects[] = {301, 302, 303, 307, 308};
  if (std::find(std::begin(redirects), std::end(redirects), answer.status) != std::end(redirects) &&
      r->header("Location")) {
    // The bearer token, the CSRF token, the cookies and a body go nowhere else.
    HttpError error = failure(HttpError::Kind::BadStatus,
                              QStringLiteral("The service redirected the request elsewhere; it was not followed"));
    error.answer = std::move(answer);
    throw error;
  }
  // Plain text is asked of the success answer only; a refusal keeps its JSON message.
  const auto answerAs = isSuccess(status) ? request.answerAs : ApiRequest::AnswerAs::Decoded;
  answer.body = decodeBody(received, r->header("Content-Type").value_or(QByteArray()), answerAs);
  if (isSuccess(status)) {
    co_return answer;
  }
  HttpError error = failure(HttpError::Kind::BadStatus, QStringLiteral("The service refused the request with status ") +
                                                            QString::number(answer.status));
  error.answer = std::move(answer);
  throw error;
}

}  // namespace palvex
