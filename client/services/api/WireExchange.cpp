/*
 * Carries one ApiRequest over the curl transport and turns the result into an HttpAnswer or an
 * HttpError. wireRequestOf builds the transport request from the body, headers and stored cookies.
 * WireExchange then follows the phases Connecting, Sending and Receiving: a silence timer per
 * phase, an overall bound on the answer, and, for a successful streamed download, a rate window in
 * place of that bound. Incoming bytes are either collected up to answerLimit or handed to a
 * DownloadStream in blocks that fit its room, and the timers stop while the reader is full.
 * checkEnd reaches the end ticket, and outcome() then names the cause by checking the failure
 * flags in a fixed order.
 */
#include "api/WireExchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkCookie>

#include "api/DownloadStream.h"
#include "api/PersistentCookieJar.h"

namespace palvex {

namespace {

bool hasHeader(const HeaderList& headers, const QByteArray& name) {
  for (const auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

QString durationText(std::chrono::milliseconds duration) {
  // 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) {
    return QString::number(duration.count() / 1000) + QStringLiteral(" s");
  }
  return QString::number(duration.count()) + QStringLiteral(" ms");
}

// A request that ran out of one of its waits, said alike whichever connection carried it.
QString timeoutText(HttpError::Kind kind, const ApiClientTimeouts& t, bool longTransfer) {
  switch (kind) {
    case HttpError::Kind::ConnectionTimeout:
      return QStringLiteral("Connecting to the service took longer than ") + durationText(t.connect);
    case HttpError::Kind::SendTimeout:
      // Only long transfers have a sending limit (see limitFor), so the long time-out is the one
      // quoted here.
      return QStringLiteral("Sending the request took longer than ") + durationText(t.longTransfer);
    default:
      return QStringLiteral("Receiving the answer took longer than ") +
             durationText(longTransfer ? t.longTransfer : t.receive);
  }
}

AnswerBody decodeBody(const QByteArray& bytes, const QByteArray& contentType, ApiRequest::AnswerAs answerAs) {
  AnswerBody body;
  // An empty body stays the default AnswerBody, except with PlainText, which gets an empty text.
  if (bytes.isEmpty() && answerAs != ApiRequest::AnswerAs::PlainText) {
    return body;
  }
  // "application/problem+json" also counts as JSON. A parse error falls through to text, so a
  // broken JSON body still arrives as its raw text.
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

// A missing status counts as a failure.
bool isSuccess(std::optional<int> status) { return status && *status >= 200 && *status <= 299; }

QString sizeText(qint64 bytes) {
  // 2097152 gives "2 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return QString::number(bytes >> 20) + QStringLiteral(" MiB");
  if (bytes >= 1024 && bytes % 1024 == 0) return QString::number(bytes >> 10) + QStringLiteral(" KiB");
  return QString::number(bytes) + QStringLiteral(" bytes");
}

}  // namespace

// Only the first case-insensitive match is replaced, and it keeps its position; without a match,
// the header is appended.
void replaceHeader(HeaderList& headers, const QByteArray& name, const QByteArray& value) {
  for (auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      header.second = value;
      return;
    }
  }
  headers.append({name, value});
}

// The error records the headers as sent, minus the Cookie header, which is added to the
// transport's list only.
HttpError failureOf(const ApiRequest& request, const HeaderList& headers, HttpError::Kind kind, QString description) {
  HttpError error(kind, std::move(description));
  error.method = request.method;
  error.path = request.path;
  error.requestHeaders = headers;
  return error;
}

// Multipart wins over rawBody, which wins over jsonBody. headers is changed in place, so the
// caller's list matches what goes out and can be used in failure reports.
TransportRequest wireRequestOf(const ApiRequest& request, HeaderList& headers, const WireSetup& setup) {
  TransportRequest wire;
  wire.method = request.method;
  wire.url = setup.url;
  wire.extraCaCertificates = setup.extraCaCertificates;
  wire.connectTimeout = setup.timeouts.connect;
  if (!request.multipart.isEmpty()) {
    for (const MultipartField& field : request.multipart) {
      wire.form.append(FormField{field.name.toUtf8(), field.content,
                                 field.fileName ? std::optional(field.fileName->toUtf8()) : std::nullopt,
                                 field.contentType.toUtf8()});
    }
    // The form's own content type carries its boundary.
    for (auto it = headers.begin(); it != headers.end();) {
      // Every Content-Type is removed, so the transport's multipart type with its boundary is the
      // only one sent.
      it = it->first.compare("Content-Type", Qt::CaseInsensitive) == 0 ? headers.erase(it) : it + 1;
    }
  } else if (request.rawBody) {
    wire.body = *request.rawBody;
    // A Content-Type the caller set wins over rawContentType, while Content-Length is always set
    // to the body's size.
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
  // The cookie step: the stored cookies go out with the request (and every answer's come in).
  if (setup.cookies) {
    const QByteArray cookieHeader = cookieHeaderOf(setup.cookies->cookiesForUrl(setup.url));
    if (!cookieHeader.isEmpty()) {
      // The cookie goes only into wire.headers, so the list kept for failure reports never holds
      // it.
      wire.headers.append({"Cookie", cookieHeader});
    }
  }
  return wire;
}

// stable_partition keeps the order within each group. A pair that would pass kCookieHeaderLimit is
// skipped, but the loop goes on: with a limit of 100 and 90 bytes taken, a 20-byte pair (112) is
// dropped, yet a later 5-byte pair (97) still fits.
QByteArray cookieHeaderOf(QList<QNetworkCookie> cookies) {
  // The session cookie first, so that no flood of others crowds it out.
  std::stable_partition(cookies.begin(), cookies.end(), [](const QNetworkCookie& cookie) {
    return cookie.name() == PersistentCookieJar::kSessionCookieName;
  });
  QByteArray header;
  for (const QNetworkCookie& cookie : cookies) {
    const QByteArray pair = cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    const qsizetype added = (header.isEmpty() ? 0 : 2) + pair.size();
    if (header.size() + added > kCookieHeaderLimit) {
      continue;
    }
    if (!header.isEmpty()) {
      header += "; ";
    }
    header += pair;
  }
  return header;
}

qsizetype headSizeOf(const TransportRequest& wire) {
  // This gives an estimate built from the method, the encoded URL and each header's name and
  // value, plus fixed allowances.
  qsizetype size = wire.method.size() + wire.url.toEncoded().size() + 12;
  for (const auto& [name, value] : wire.headers) {
    size += name.size() + value.size() + 4;
  }
  return size;
}

WireExchange::WireExchange(const ApiRequest& request, HeaderList headers, TransportRequest wire, WireSetup setup,
                           Waits::TicketPtr end)
    : request_(request),
      headers_(std::move(headers)),
      setup_(std::move(setup)),
      end_(std::move(end)),
      stream_(request.answerAs == ApiRequest::AnswerAs::Stream ? request.stream : nullptr) {
  // The transfer starts at once, and reply_ owns the reply.
  reply_.reset(CurlTransport::instance().start(std::move(wire)));
  TransportReply* r = reply_.get();

  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &WireExchange::onSilence);
  answerBound_.setSingleShot(true);
  // The bound covers the whole answer, however often the silence timer restarts.
  connect(&answerBound_, &QTimer::timeout, this, [this] {
    answerTooSlow_ = true;
    reply_->abort();
  });
  connect(&rateWindow_, &QTimer::timeout, this, &WireExchange::onRateWindow);
  enter(Phase::Connecting);
  if (request_.abandonWith) {
    // Destroying abandonWith aborts the reply, and outcome() reports that as Cancelled.
    connect(request_.abandonWith.data(), &QObject::destroyed, this, [this] {
      abandoned_ = true;
      reply_->abort();
    });
  }
  connect(r, &TransportReply::connected, this, [this] { enter(Phase::Sending); });
  // Each sign of progress restarts the sending silence timer, because enter always restarts it.
  connect(r, &TransportReply::uploadProgress, this, [this](qint64 sent) {
    if (phase_ == Phase::Sending && sent > 0) {
      enter(Phase::Sending);
    }
  });
  connect(r, &TransportReply::requestSent, this, [this] { enter(Phase::Receiving); });
  connect(r, &TransportReply::headReceived, this, &WireExchange::onHead);
  connect(r, &TransportReply::readyRead, this, &WireExchange::onReadyRead);
  connect(r, &TransportReply::finished, this, &WireExchange::onFinished);
  if (stream_) {
    connect(stream_.data(), &DownloadStream::drained, this, &WireExchange::onDrained);
    // When the reader is gone, checkEnd can end the exchange without waiting for it to read the
    // rest.
    connect(stream_.data(), &QObject::destroyed, this, &WireExchange::checkEnd);
  }
}

// The reply's own destructor cuts a connection still in use.
WireExchange::~WireExchange() = default;

std::optional<std::chrono::milliseconds> WireExchange::limitFor(Phase phase) const {
  const ApiClientTimeouts& t = setup_.timeouts;
  switch (phase) {
    case Phase::Connecting:
      // libcurl bounds name resolution, the connection and the TLS handshake itself.
      return std::nullopt;
    case Phase::Sending:
      // Sending is bounded only for long transfers.
      return request_.longTransfer ? std::optional(t.longTransfer) : std::nullopt;
    case Phase::Receiving:
      return request_.longTransfer ? t.longTransfer : t.receive;
  }
  return std::nullopt;
}

void WireExchange::enter(Phase phase) {
  // The answer bound starts only on the first entry into Receiving; later entries restart only the
  // silence timer.
  if (phase == Phase::Receiving && phase_ != Phase::Receiving) {
    startAnswerBound();
  }
  phase_ = phase;
  if (const auto limit = limitFor(phase)) {
    timer_.start(*limit);
  } else {
    timer_.stop();
  }
}

void WireExchange::onSilence() {
  timedOutIn_ = phase_;
  reply_->abort();
}

void WireExchange::startAnswerBound() {
  const ApiClientTimeouts& t = setup_.timeouts;
  answerBound_.start(kAnswerTimeouts * (request_.longTransfer ? t.longTransfer : t.receive));
}

// A download may take as long as it needs, but over every stretch of one long time-out in which
// its reader had room, it brings at least the floor's rate.
void WireExchange::startRateWindow() {
  // Bytes still in the reply's buffer count as arrived, so a reader that is slow to read is not
  // blamed on the service.
  arrivedAtWindowStart_ = bytesArrived();
  rateWindow_.start(setup_.timeouts.longTransfer);
}

void WireExchange::onRateWindow() {
  // With a floor of 10240 bytes per second and a 60 s long time-out, each window must bring 614400
  // bytes. The timer repeats, so the start count moves on at every tick that passes.
  const qint64 floor = kDownloadFloorBytesPerSecond * setup_.timeouts.longTransfer.count() / 1000;
  if (bytesArrived() - arrivedAtWindowStart_ < floor) {
    rateTooLow_ = true;
    rateWindow_.stop();
    reply_->abort();
    return;
  }
  arrivedAtWindowStart_ = bytesArrived();
}

qint64 WireExchange::bytesArrived() const { return taken_ + reply_->bytesAvailable(); }

void WireExchange::onHead() {
  TransportReply* r = reply_.get();
  enter(Phase::Receiving);
  // Only a success answer is streamed. A refusal is collected into received_, so its JSON message
  // can still be decoded.
  toStream_ = stream_ && isSuccess(r->status());
  if (toStream_) {
    // A download's whole time is its size's business; its rate is bounded instead.
    answerBound_.stop();
    startRateWindow();
  }
  if (setup_.cookies) {
    for (const auto& [name, value] : r->headers()) {
      if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
        setup_.cookies->setCookiesFromUrl(QNetworkCookie::parseCookies(value), setup_.url);
      }
    }
  }
  const std::optional<QByteArray> length = r->header("Content-Length");
  // A declared length above answerLimit cuts the reply before any body is read. Streamed answers
  // have no such limit.
  if (!toStream_ && length && length->trimmed().toLongLong() > request_.answerLimit) {
    cutOverLimit();
  }
}

void WireExchange::onReadyRead() {
  // While the reader is full, arriving data does not restart the silence timer that take stopped.
  if (!streamFull()) {
    enter(Phase::Receiving);
  }
  take(false);
}

void WireExchange::onDrained() {
  // Waiting for the reader is no silence of the service's: the clock starts again once it reads.
  if (phase_ == Phase::Receiving && !timer_.isActive()) {
    enter(Phase::Receiving);
  }
  if (toStream_ && !rateWindow_.isActive() && !finished_) {
    startRateWindow();
  }
  // Passing whether the reply has finished lets a final tail smaller than the minimum block reach
  // the reader.
  take(reply_->isFinished());
  checkEnd();
}

void WireExchange::onFinished() {
  finished_ = true;
  take(true);
  checkEnd();
}

bool WireExchange::streamFull() const { return toStream_ && stream_ && stream_->room() == 0; }

void WireExchange::take(bool finished) {
  if (overLimit_) {
    return;
  }
  TransportReply* r = reply_.get();
  if (toStream_) {
    // Blocks of a size of their own, however the service frames its bytes.
    while (stream_ && stream_->room() > 0) {
      const qint64 available = r->bytesAvailable();
      // When the reader's room is smaller than kMinStreamBlock, a block that exactly fills the
      // room is enough.
      if (available == 0 || (!finished && available < std::min(kMinStreamBlock, stream_->room()))) {
        break;
      }
      QByteArray block = r->read(std::min(available, stream_->room()));
      taken_ += block.size();
      stream_->addBlock(std::move(block));
    }
    if (streamFull()) {
      // A full reader pauses both the silence timer and the rate window, since the slowness is
      // then the reader's.
      timer_.stop();
      rateWindow_.stop();
    }
    return;
  }
  const qint64 available = r->bytesAvailable();
  // With a limit of 1000, 900 bytes held and 200 available, the reply is cut and none of the 200
  // bytes is read.
  if (received_.size() + available > request_.answerLimit) {
    cutOverLimit();
    return;
  }
  received_ += r->read(available);
}

void WireExchange::cutOverLimit() {
  overLimit_ = true;
  reply_->abort();
}

// Over when the reply has finished and, for a stream, the reader has taken the whole body (or
// is gone).
void WireExchange::checkEnd() {
  const TransportReply* r = reply_.get();
  // Unread bytes keep a stream's exchange open for the reader, unless a time-out, the size limit
  // or a transport failure has made the rest useless.
  const bool bodyLeft = toStream_ && stream_ && r->bytesAvailable() > 0 && !timedOutIn_ && !overLimit_ && !r->failed();
  if (finished_ && !bodyLeft) {
    timer_.stop();
    answerBound_.stop();
    rateWindow_.stop();
    Waits::reach(end_, this);
  }
}

HttpError WireExchange::failure(HttpError::Kind kind, QString description) const {
  return failureOf(request_, headers_, kind, std::move(description));
}

HttpError WireExchange::cancelled() const {
  return failure(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
}

// The answer's mapping.
HttpAnswer WireExchange::outcome() const {
  const TransportReply* r = reply_.get();
  const ApiClientTimeouts& t = setup_.timeouts;
  const bool longTransfer = request_.longTransfer;
  // Each of these flags is set just before an abort, so they are checked before r->failed() to
  // name the real cause instead of a plain connection error.
  if (r->connectTimedOut() || timedOutIn_ == Phase::Connecting) {
    throw failure(HttpError::Kind::ConnectionTimeout, timeoutText(HttpError::Kind::ConnectionTimeout, t, longTransfer));
  }
  if (timedOutIn_ == Phase::Sending) {
    throw failure(HttpError::Kind::SendTimeout, timeoutText(HttpError::Kind::SendTimeout, t, longTransfer));
  }
  if (timedOutIn_ == Phase::Receiving) {
    throw failure(HttpError::Kind::ReceiveTimeout, timeoutText(HttpError::Kind::ReceiveTimeout, t, longTransfer));
  }
  if (answerTooSlow_) {
    throw failure(HttpError::Kind::ReceiveTimeout,
                  QStringLiteral("Receiving the answer took longer than ") +
                      durationText(kAnswerTimeouts * (longTransfer ? t.longTransfer : t.receive)));
  }
  if (rateTooLow_) {
    throw failure(HttpError::Kind::ReceiveTimeout,
                  QStringLiteral("The download almost stopped: it brought less than ") +
                      QString::number(kDownloadFloorBytesPerSecond / 1024) + QStringLiteral(" KB/s for ") +
                      durationText(t.longTransfer));
  }
  if (overLimit_) {
    throw failure(HttpError::Kind::Other, QStringLiteral("The service's answer is larger than the ") +
                                              sizeText(request_.answerLimit) + QStringLiteral(" this call accepts"));
  }
  // A stream that was asked for but is now null means the reader went away, which is reported as a
  // cancellation.
  if (abandoned_ || (stream_.isNull() && request_.stream)) {
    throw cancelled();
  }
  if (r->failed()) {
    // No answer, or one cut before its end: either way nothing of it is used.
    throw failure(HttpError::Kind::ConnectionError, r->errorString());
  }

  const std::optional<int> status = r->status();
  HttpAnswer answer;
  // A missing status becomes 0, which then fails as a refusal with status 0.
  answer.status = status.value_or(0);
  answer.headers = r->headers();
  static const int redirects[] = {301, 302, 303, 307, 308};
  // A 302 with a Location header fails here with its answer attached. A 302 without one falls
  // through to the refusal below.
  if (std::find(std::begin(redirects), std::end(redirects), answer.status) != std::end(redirects) &&
      r->header("Location")) {
    // The bearer token, the CSRF token, the cookies and a body go nowhere else.
    HttpError error = failure(HttpError::Kind::BadStatus,
                              QStringLiteral("The service redirected the request elsewhere; it was not followed"));
    error.answer = std::move(answer);
    throw error;
  }
  // Plain text is asked of the success answer only; a refusal keeps its JSON message.
  const auto answerAs = isSuccess(status) ? request_.answerAs : ApiRequest::AnswerAs::Decoded;
  answer.body = decodeBody(received_, r->header("Content-Type").value_or(QByteArray()), answerAs);
  // For a failure status, the body was decoded as Decoded whatever answerAs asked for, so the
  // error carries the service's JSON message.
  if (isSuccess(status)) {
    return answer;
  }
  HttpError error = failure(HttpError::Kind::BadStatus, QStringLiteral("The service refused the request with status ") +
                                                            QString::number(answer.status));
  error.answer = std::move(answer);
  throw error;
}

}  // namespace palvex
