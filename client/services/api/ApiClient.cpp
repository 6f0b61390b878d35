#include "api/ApiClient.h"

#include "api/BulkHttpClient.h"
#include "api/DownloadStream.h"
#include "api/PersistentCookieJar.h"

#include <format/ErrorMessage.h>

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

namespace palvex {

namespace {

void replaceHeader(HeaderList &headers, const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

bool hasHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QString durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) {
        return QString::number(duration.count() / 1000) + QStringLiteral(" s");
    }
    return QString::number(duration.count()) + QStringLiteral(" ms");
}

// A failed exchange, carrying what was asked, whichever connection carried it.
HttpError failureOf(const ApiRequest &request, const HeaderList &headers, HttpError::Kind kind, QString description)
{
    HttpError error(kind, std::move(description));
    error.method = request.method;
    error.path = request.path;
    error.requestHeaders = headers;
    return error;
}

// A request that ran out of one of its waits, said alike whichever connection carried it.
QString timeoutText(HttpError::Kind kind, const ApiClientTimeouts &t, bool longTransfer)
{
    switch (kind) {
    case HttpError::Kind::ConnectionTimeout:
        return QStringLiteral("Connecting to the service took longer than ") + durationText(t.connect);
    case HttpError::Kind::SendTimeout:
        return QStringLiteral("Sending the request took longer than ") + durationText(t.longTransfer);
    default:
        return QStringLiteral("Receiving the answer took longer than ")
            + durationText(longTransfer ? t.longTransfer : t.receive);
    }
}

AnswerBody decodeBody(const QByteArray &bytes, const QByteArray &contentType, ApiRequest::AnswerAs answerAs)
{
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

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (reply) {
            reply->deleteLater();
        }
    }
};

} // namespace

ApiClient::ApiClient(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    if (!m_options.tokenStore) {
        m_options.tokenStore = std::make_shared<TokenStore>();
    }
    m_ssl = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    if (!m_options.settings.caFile.isEmpty()) {
        // Adds to the system's roots; validation itself stays on.
        if (!m_ssl->addCaCertificates(m_options.settings.caFile, QSsl::Pem)) {
            throw SettingsError("PALVEX_CA_FILE names no readable PEM certificates: \""
                                + m_options.settings.caFile.toStdString() + "\"");
        }
    }
    m_network = new QNetworkAccessManager(this);
    m_bulk = new BulkHttpClient(*m_ssl, this);
    m_init = initApiClient();
}

ApiClient::~ApiClient() = default;

ApiClient &ApiClient::instance()
{
    // Lives until the process ends: requests and their cookies outlast every page.
    static ApiClient *client = nullptr;
    if (!client) {
        Options options;
        options.settings = loadServiceSettings();
        options.tokenStore = std::make_shared<TokenStore>();
        client = new ApiClient(std::move(options));
    }
    return *client;
}

QCoro::Task<void> ApiClient::initApiClient()
{
    const QString folder = settingsFolder(m_options.settings);
    if (!folder.isEmpty() && QDir().mkpath(folder)) {
        m_cookieJar = new PersistentCookieJar(cookieFolder(m_options.settings));
        m_cookieJar->load();
        m_network->setCookieJar(m_cookieJar);
        m_stepsInstalled = true;
        co_await fetchCsrfToken();
    }
    m_ready = true;
    // The waiting requests go on from the event loop, all released together.
    for (std::coroutine_handle<> waiter : std::exchange(m_readyWaiters, {})) {
        QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    Q_EMIT becameReady();
}

QCoro::Task<void> ApiClient::waitUntilReady()
{
    co_await ReadyAwaiter{this};
}

void ApiClient::forgetCookies()
{
    if (m_cookieJar) {
        m_cookieJar->forgetAll();
    }
}

QCoro::Task<void> ApiClient::refreshCsrfToken()
{
    co_await waitUntilReady();
    co_await fetchCsrfToken();
}

QCoro::Task<void> ApiClient::fetchCsrfToken()
{
    ApiRequest request;
    request.path = QStringLiteral("/api/csrf-token");
    try {
        const HttpAnswer answer = co_await sendThroughChain(request, false);
        if (answer.status == 200 && answer.body.isObject()) {
            const QJsonValue token = answer.body.json.toObject().value(QLatin1String("csrfToken"));
            if (token.isUndefined()) {
                m_csrfToken.reset();
            } else if (token.isString()) {
                m_csrfToken = token.toString();
            }
        }
    } catch (...) {
        // Without a token the first refused write fetches it again.
    }
}

QCoro::Task<HttpAnswer> ApiClient::send(ApiRequest request)
{
    co_return co_await sendThroughChain(std::move(request), true);
}

QCoro::Task<HeaderList> ApiClient::attachAuthHeaders(const ApiRequest &request, HeaderList headers)
{
    if (needsBearerToken(request.path)) {
        const std::optional<QString> token = co_await m_options.tokenStore->readJwtToken();
        if (token && !token->isEmpty()) {
            replaceHeader(headers, "Authorization", "Bearer " + token->toUtf8());
        }
    }
    static const QByteArray writeMethods[] = {"POST", "PUT", "PATCH", "DELETE"};
    if (m_csrfToken && !isCsrfExempt(request.path)
        && std::find(std::begin(writeMethods), std::end(writeMethods), request.method) != std::end(writeMethods)) {
        replaceHeader(headers, "x-csrf-token", m_csrfToken->toUtf8());
    }
    co_return headers;
}

QCoro::Task<HttpAnswer> ApiClient::sendThroughChain(ApiRequest request, bool waitForReadiness)
{
    if (waitForReadiness) {
        co_await waitUntilReady();
    }

    // One pass through the request steps and the network; failures of the steps become failed
    // exchanges like any other.
    auto attempt = [this](const ApiRequest &req, HeaderList headers) -> QCoro::Task<HttpAnswer> {
        if (m_stepsInstalled) {
            std::optional<HttpError> stepFailure;
            try {
                headers = co_await attachAuthHeaders(req, std::move(headers));
            } catch (const std::exception &error) {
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
    } catch (const HttpError &failure) {
        first = failure;
    }

    if (!m_stepsInstalled || first->status() != 403 || isCsrfExempt(request.path)) {
        throw *first;
    }
    co_await fetchCsrfToken();
    if (!m_csrfToken) {
        throw *first;
    }
    HeaderList headers = request.headers;
    replaceHeader(headers, "x-csrf-token", m_csrfToken->toUtf8());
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

QCoro::Task<HttpAnswer> ApiClient::perform(const ApiRequest &request, HeaderList headers)
{
    if ((request.longTransfer || request.answerAs == ApiRequest::AnswerAs::Stream) && request.multipart.isEmpty()) {
        co_return co_await performBulk(request, std::move(headers));
    }
    QNetworkRequest networkRequest(resolveRequestUrl(m_options.settings.serviceBaseUrl, request.path));
    networkRequest.setSslConfiguration(*m_ssl);
    replaceHeader(headers, "X-Requested-With", "XMLHttpRequest");
    if (!m_stepsInstalled) {
        networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }

    QByteArray payload;
    QHttpMultiPart *multipart = nullptr;
    if (!request.multipart.isEmpty()) {
        multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const MultipartField &field : request.multipart) {
            QHttpPart part;
            QByteArray disposition = "form-data; name=\"" + field.name.toUtf8() + "\"";
            if (field.fileName) {
                disposition += "; filename=\"" + field.fileName->toUtf8() + "\"";
                part.setHeader(QNetworkRequest::ContentTypeHeader, field.contentType.toUtf8());
            }
            part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
            part.setBody(field.content);
            multipart->append(part);
        }
        // The boundary is the multipart body's own; the content type header carries it.
        for (auto it = headers.begin(); it != headers.end();) {
            it = it->first.compare("Content-Type", Qt::CaseInsensitive) == 0 ? headers.erase(it) : it + 1;
        }
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                                 QByteArray("multipart/form-data; boundary=") + multipart->boundary());
    } else if (request.rawBody) {
        payload = *request.rawBody;
        if (!hasHeader(headers, "Content-Type")) {
            replaceHeader(headers, "Content-Type", request.rawContentType);
        }
        replaceHeader(headers, "Content-Length", QByteArray::number(payload.size()));
    } else if (request.jsonBody) {
        payload = serializeJsonMembers(*request.jsonBody);
        if (!hasHeader(headers, "Content-Type")) {
            replaceHeader(headers, "Content-Type", "application/json");
        }
    }
    for (const auto &[name, value] : headers) {
        networkRequest.setRawHeader(name, value);
    }

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    if (multipart) {
        reply.reset(m_network->sendCustomRequest(networkRequest, request.method, multipart));
        multipart->setParent(reply.get());
    } else if (request.method == "GET") {
        reply.reset(m_network->get(networkRequest));
    } else {
        reply.reset(m_network->sendCustomRequest(networkRequest, request.method, payload));
    }
    QNetworkReply *r = reply.get();

    // Time-outs by phase: connecting, sending the body, waiting for and receiving the answer.
    enum class Phase { Connecting, Sending, Receiving };
    Phase phase = Phase::Connecting;
    std::optional<Phase> timedOutIn;
    const auto &t = m_options.timeouts;
    QTimer timer;
    timer.setSingleShot(true);
    auto limitFor = [&](Phase p) -> std::optional<std::chrono::milliseconds> {
        switch (p) {
        case Phase::Connecting: return t.connect;
        case Phase::Sending:
            return request.longTransfer ? std::optional(t.longTransfer) : std::nullopt;
        case Phase::Receiving: return request.longTransfer ? t.longTransfer : t.receive;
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
        // Queued, so the reply finishes outside the timer's own signal.
        QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    QObject::connect(r, &QNetworkReply::uploadProgress, &timer, [&](qint64 sent, qint64) {
        if (phase != Phase::Receiving && sent > 0) {
            enter(Phase::Sending);
        }
    });
    QObject::connect(r, &QNetworkReply::requestSent, &timer, [&] { enter(Phase::Receiving); });
    QObject::connect(r, &QNetworkReply::metaDataChanged, &timer, [&] { enter(Phase::Receiving); });
    QObject::connect(r, &QNetworkReply::downloadProgress, &timer, [&](qint64, qint64) { enter(Phase::Receiving); });

    auto statusOf = [r]() -> std::optional<int> {
        const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
    };
    auto isSuccess = [](std::optional<int> status) { return status && *status >= 200 && *status <= 299; };

    QByteArray received;
    QObject::connect(r, &QNetworkReply::readyRead, &timer, [&, r] { received += r->readAll(); });

    if (!r->isFinished()) {
        co_await qCoro(r, &QNetworkReply::finished);
    }
    timer.stop();

    const std::optional<int> status = statusOf();
    if (r->isOpen()) {
        received += r->readAll();
    }

    auto failure = [&](HttpError::Kind kind, QString description) {
        return failureOf(request, headers, kind, std::move(description));
    };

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

    const QNetworkReply::NetworkError networkError = r->error();
    const bool bodyBroken = networkError != QNetworkReply::NoError && networkError >= QNetworkReply::ConnectionRefusedError
        && networkError < QNetworkReply::ProxyConnectionRefusedError;
    if (status && !bodyBroken) {
        HttpAnswer answer;
        answer.status = *status;
        answer.headers = r->rawHeaderPairs();
        // Plain text is asked of the success answer only; a refusal keeps its JSON message.
        const auto answerAs = isSuccess(status) ? request.answerAs : ApiRequest::AnswerAs::Decoded;
        answer.body = decodeBody(received, r->header(QNetworkRequest::ContentTypeHeader).toByteArray(), answerAs);
        if (isSuccess(status)) {
            co_return answer;
        }
        HttpError error = failure(HttpError::Kind::BadStatus,
                                  QStringLiteral("The service refused the request with status ") + QString::number(*status));
        error.answer = std::move(answer);
        throw error;
    }
    if (networkError == QNetworkReply::OperationCanceledError) {
        throw failure(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
    }
    if (networkError == QNetworkReply::TimeoutError) {
        throw failure(HttpError::Kind::ConnectionTimeout, r->errorString());
    }
    throw failure(HttpError::Kind::ConnectionError, r->errorString());
}

QCoro::Task<HttpAnswer> ApiClient::performBulk(const ApiRequest &request, HeaderList headers)
{
    const QUrl url = resolveRequestUrl(m_options.settings.serviceBaseUrl, request.path);
    replaceHeader(headers, "X-Requested-With", "XMLHttpRequest");
    BulkRequest bulk;
    bulk.method = request.method;
    bulk.url = url;
    if (request.rawBody) {
        bulk.body = *request.rawBody;
        if (!hasHeader(headers, "Content-Type")) {
            replaceHeader(headers, "Content-Type", request.rawContentType);
        }
        replaceHeader(headers, "Content-Length", QByteArray::number(bulk.body.size()));
    } else if (request.jsonBody) {
        bulk.body = serializeJsonMembers(*request.jsonBody);
        if (!hasHeader(headers, "Content-Type")) {
            replaceHeader(headers, "Content-Type", "application/json");
        }
    }
    // The cookie step, as the network access manager takes it for the other calls.
    const bool cookies = m_stepsInstalled && m_cookieJar;
    HeaderList wire = headers;
    if (cookies) {
        QByteArray cookieHeader;
        for (const QNetworkCookie &cookie : m_cookieJar->cookiesForUrl(url)) {
            if (!cookieHeader.isEmpty()) {
                cookieHeader += "; ";
            }
            cookieHeader += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        if (!cookieHeader.isEmpty()) {
            wire.append({"Cookie", cookieHeader});
        }
    }
    bulk.headers = std::move(wire);
    const auto &t = m_options.timeouts;
    bulk.connectTimeout = t.connect;
    bulk.sendTimeout = request.longTransfer ? std::optional(t.longTransfer) : std::nullopt;
    bulk.receiveTimeout = request.longTransfer ? t.longTransfer : t.receive;
    bulk.stream = request.stream;

    const BulkOutcome outcome = co_await m_bulk->send(std::move(bulk));

    if (cookies && outcome.status) {
        for (const auto &[name, value] : outcome.headers) {
            if (name.compare("set-cookie", Qt::CaseInsensitive) == 0) {
                for (const QByteArray &line : value.split('\n')) {
                    m_cookieJar->setCookiesFromUrl(QNetworkCookie::parseCookies(line), url);
                }
            }
        }
    }

    auto failure = [&](HttpError::Kind kind, QString description) {
        return failureOf(request, headers, kind, std::move(description));
    };
    using F = BulkOutcome::Failure;
    switch (outcome.failure) {
    case F::ConnectTimeout:
        throw failure(HttpError::Kind::ConnectionTimeout,
                      timeoutText(HttpError::Kind::ConnectionTimeout, t, request.longTransfer));
    case F::SendTimeout:
        throw failure(HttpError::Kind::SendTimeout, timeoutText(HttpError::Kind::SendTimeout, t, request.longTransfer));
    case F::ReceiveTimeout:
        throw failure(HttpError::Kind::ReceiveTimeout,
                      timeoutText(HttpError::Kind::ReceiveTimeout, t, request.longTransfer));
    case F::Cancelled: throw failure(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
    case F::Connection: throw failure(HttpError::Kind::ConnectionError, outcome.description);
    case F::None: break;
    }

    HttpAnswer answer;
    answer.status = *outcome.status;
    answer.headers = outcome.headers;
    const bool success = answer.status >= 200 && answer.status <= 299;
    QByteArray contentType;
    for (const auto &[name, value] : outcome.headers) {
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            contentType = value;
        }
    }
    // Plain text is asked of the success answer only; a refusal keeps its JSON message.
    answer.body = decodeBody(outcome.body, contentType, success ? request.answerAs : ApiRequest::AnswerAs::Decoded);
    if (success) {
        co_return answer;
    }
    HttpError error = failure(HttpError::Kind::BadStatus,
                              QStringLiteral("The service refused the request with status ") + QString::number(answer.status));
    error.answer = std::move(answer);
    throw error;
}

} // namespace palvex
