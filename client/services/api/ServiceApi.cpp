/*
 * Wraps each service endpoint as a coroutine over ApiClient::send. Requests are built by
 * makeRequest and sent through exchange, which turns an HttpError into the ApiException its mapper
 * gives. objectCall, successCall and listCall then check the expected status and shape, and
 * anything else becomes an ApiException or UnexpectedAnswerError. fetchBalance swallows every
 * failure, and openDownloadStream starts a download that feeds a DownloadStream in the background.
 */
#include "api/ServiceApi.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <cmath>

#include "api/DownloadStream.h"
#include "api/HeaderValue.h"

namespace palvex {

namespace {

using Mapper = ApiException (*)(const HttpError&);

// jsonBody stays absent when no members are given.
ApiRequest makeRequest(const char* method, QString path, std::optional<JsonMembers> body = std::nullopt) {
  ApiRequest request;
  request.method = method;
  request.path = std::move(path);
  request.jsonBody = std::move(body);
  return request;
}

// Sends the request; a failed exchange leaves as the mapper's ApiException.
QCoro::Task<HttpAnswer> exchange(ApiClient& api, ApiRequest request, Mapper mapper) {
  std::optional<ApiException> mapped;
  try {
    co_return co_await api.send(std::move(request));
  } catch (const HttpError& failure) {
    mapped = mapper(failure);
  }
  throw *mapped;
}

// An empty or text body, or JSON that is an array or a scalar, fails the isObject test and throws.
QJsonObject objectOf(const HttpAnswer& answer) {
  if (!answer.body.isObject()) {
    throw UnexpectedAnswerError("The service's answer is not a JSON object");
  }
  return answer.body.json.toObject();
}

// The answer's `message` when it is an object holding a text there, else the fallback.
QString messageOr(const HttpAnswer& answer, const QString& fallback) {
  if (answer.body.isObject()) {
    const QJsonValue message = answer.body.json.toObject().value(QLatin1String("message"));
    if (message.isString()) {
      return message.toString();
    }
  }
  return fallback;
}

// Requires the JSON boolean true; the string "true" or the number 1 does not count.
bool successIsTrue(const HttpAnswer& answer) {
  return answer.body.isObject() && answer.body.json.toObject().value(QLatin1String("success")) == QJsonValue(true);
}

// The list under `key`, empty when missing; every element must be an object.
QJsonArray listOf(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  // Only an absent member means an empty list; a JSON null is not an array and throws.
  if (value.isUndefined()) {
    return {};
  }
  if (!value.isArray()) {
    throw UnexpectedAnswerError(std::string("The service's member ") + key + " is not a list");
  }
  const QJsonArray list = value.toArray();
  for (const QJsonValue& element : list) {
    if (!element.isObject()) {
      throw UnexpectedAnswerError(std::string("An element of the service's list ") + key + " is not an object");
    }
  }
  return list;
}

// The common row: expected status gives the answer object; any other success status is refused.
QCoro::Task<QJsonObject> objectCall(ApiClient& api, ApiRequest request, int expected, QString refusal,
                                    bool refusalFromMessage, bool refusalWithStatus, Mapper mapper = mapHttpError) {
  const HttpAnswer answer = co_await exchange(api, std::move(request), mapper);
  // Any status other than expected is refused. For example, a 200 answer to requestTransfer, which
  // expects 201, throws an ApiException with the service's message, or else "Transfer request
  // failed", and status 200.
  if (answer.status != expected) {
    // refusalFromMessage prefers the service's message text over the fixed refusal;
    // refusalWithStatus attaches the answer's status to the exception.
    throw ApiException(refusalFromMessage ? messageOr(answer, refusal) : refusal,
                       refusalWithStatus ? std::optional(answer.status) : std::nullopt);
  }
  co_return objectOf(answer);
}

// The notification rows: 200 with `success` true, or the fixed refusal.
QCoro::Task<void> successCall(ApiClient& api, ApiRequest request, QString refusal) {
  const HttpAnswer answer = co_await exchange(api, std::move(request), mapHttpError);
  // A 200 whose body lacks a success of true is refused just as a wrong status is, with no status
  // attached.
  if (answer.status != 200 || !successIsTrue(answer)) {
    throw ApiException(refusal);
  }
}

QString contentTypeForFile(const QString& fileName) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
  // Matched by file extension only, not content; an unknown extension or the default type gives
  // application/octet-stream.
  return type.isValid() && !type.isDefault() ? type.name() : QStringLiteral("application/octet-stream");
}

// While send runs, the API client passes body blocks to the stream through request.stream; this
// coroutine only adds the terminal event afterwards. If the stream has been destroyed, the
// QPointer is null and nothing is recorded.
QCoro::Task<void> feedDownload(ApiClient& api, ApiRequest request, QPointer<DownloadStream> stream) {
  std::exception_ptr failure;
  try {
    const HttpAnswer answer = co_await api.send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!stream) {
    co_return;
  }
  if (failure) {
    stream->addError(failure);
  } else {
    stream->close();
  }
}

}  // namespace

QCoro::Task<QJsonObject> loginWithPassword(ApiClient& api, QString username, QString password) {
  return objectCall(
      api,
      makeRequest("POST", QStringLiteral("/api/auth/login/password"),
                  JsonMembers{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}}),
      200, QStringLiteral("Login password failed"), true, true);
}

QCoro::Task<QJsonObject> verifyTotp(ApiClient& api, QString loginToken, QString code) {
  ApiRequest request =
      makeRequest("POST", QStringLiteral("/api/auth/login/totp"),
                  JsonMembers{{QStringLiteral("loginToken"), loginToken}, {QStringLiteral("token"), code}});
  const QString refusal = QStringLiteral("TOTP verification failed");
  const HttpAnswer answer = co_await exchange(api, std::move(request), mapHttpError);
  if (answer.status != 200) {
    throw ApiException(messageOr(answer, refusal), answer.status);
  }
  QJsonObject result = objectOf(answer);
  // A token that extractJwtCookie finds in the set-cookie values replaces any token member of the
  // body.
  if (const auto jwt = extractJwtCookie(answer.setCookieValues())) {
    result.insert(QStringLiteral("token"), *jwt);
  }
  // The token goes into the Authorization header of every later request.
  const QJsonValue token = result.value(QStringLiteral("token"));
  // Only a string token is checked; an absent or non-string token is returned as it is.
  if (token.isString() && !isValidHeaderValue(token.toString())) {
    throw ApiException(QStringLiteral("The service sent a session token that cannot be used"));
  }
  co_return result;
}

QCoro::Task<qint64> fetchBalance(ApiClient& api) {
  qint64 credit = 0;
  try {
    ApiRequest request = makeRequest("GET", QStringLiteral("/api/auth/balance"));
    const HttpAnswer answer = co_await api.send(std::move(request));
    if (answer.status == 200 && answer.body.isObject()) {
      const QJsonValue value = answer.body.json.toObject().value(QLatin1String("credit"));
      const double number = value.toDouble();
      // credit must be a finite whole number: 12.0 gives 12, while 12.5, a string or a missing
      // member leaves 0.
      if (value.isDouble() && std::isfinite(number) && std::floor(number) == number) {
        credit = value.toInteger();
      }
    }
  } catch (...) {
    // The balance is a hint on the screen; an unreachable service shows 0.
  }
  co_return credit;
}

QCoro::Task<QJsonObject> fetchProfile(ApiClient& api) {
  return objectCall(api, makeRequest("GET", QStringLiteral("/api/user/profile")), 200,
                    QStringLiteral("Failed to get profile"), false, false);
}

QCoro::Task<QJsonObject> fetchDashboard(ApiClient& api) {
  return objectCall(api, makeRequest("GET", QStringLiteral("/api/user/dashboard")), 200,
                    QStringLiteral("Failed to load dashboard"), false, false);
}

QCoro::Task<QJsonObject> deleteAccount(ApiClient& api) {
  return objectCall(api, makeRequest("DELETE", QStringLiteral("/api/user/account")), 200,
                    QStringLiteral("Failed to delete account"), false, false);
}

QCoro::Task<QJsonArray> fetchNotifications(ApiClient& api) {
  ApiRequest request = makeRequest("GET", QStringLiteral("/api/user/notifications"));
  const QString refusal = QStringLiteral("Failed to load notifications");
  const HttpAnswer answer = co_await exchange(api, std::move(request), mapHttpError);
  // Unlike listCall, this requires success to be true as well as status 200, and a refusal carries
  // no status.
  if (answer.status != 200 || !successIsTrue(answer)) {
    throw ApiException(refusal);
  }
  co_return listOf(objectOf(answer), "notifications");
}

QCoro::Task<void> deleteNotification(ApiClient& api, qint64 notificationId) {
  // The id goes into the path: 42 gives /api/user/notifications/42.
  return successCall(
      api, makeRequest("DELETE", QStringLiteral("/api/user/notifications/") + QString::number(notificationId)),
      QStringLiteral("Failed to delete notification"));
}

QCoro::Task<void> markNotificationRead(ApiClient& api, qint64 notificationId) {
  // Same endpoint as markAllNotificationsRead; the two differ only in the body member, id versus
  // all.
  return successCall(api,
                     makeRequest("PUT", QStringLiteral("/api/user/notifications/read"),
                                 JsonMembers{{QStringLiteral("id"), notificationId}}),
                     QStringLiteral("Failed to mark notification as read"));
}

QCoro::Task<void> markAllNotificationsRead(ApiClient& api) {
  return successCall(
      api,
      makeRequest("PUT", QStringLiteral("/api/user/notifications/read"), JsonMembers{{QStringLiteral("all"), true}}),
      QStringLiteral("Failed to mark all as read"));
}

// The only call here that expects 201; a refusal carries the service's message and the status.
QCoro::Task<QJsonObject> requestTransfer(ApiClient& api, QString receiverUsername) {
  return objectCall(api,
                    makeRequest("POST", QStringLiteral("/api/transfer/request"),
                                JsonMembers{{QStringLiteral("receiverUsername"), receiverUsername}}),
                    201, QStringLiteral("Transfer request failed"), true, true);
}

QCoro::Task<QJsonObject> fetchSentTransfers(ApiClient& api) {
  return objectCall(api, makeRequest("GET", QStringLiteral("/api/transfer/my-transfers-sender")), 200,
                    QStringLiteral("Failed to load transfers"), false, false);
}

// Uses a fixed refusal with neither the service's message nor a status, then takes the list under
// key through listOf.
static QCoro::Task<QJsonArray> listCall(ApiClient& api, ApiRequest request, QString refusal, const char* key) {
  const QJsonObject answer = co_await objectCall(api, std::move(request), 200, std::move(refusal), false, false);
  co_return listOf(answer, key);
}

QCoro::Task<QJsonArray> fetchPendingTransfers(ApiClient& api) {
  return listCall(api, makeRequest("GET", QStringLiteral("/api/transfer/pending")),
                  QStringLiteral("Failed to load pending transfers"), "pending");
}

QCoro::Task<QJsonArray> fetchReceivedTransfers(ApiClient& api) {
  return listCall(api, makeRequest("GET", QStringLiteral("/api/transfer/my-transfers-receiver")),
                  QStringLiteral("Failed to load received transfers"), "transfers");
}

QCoro::Task<QJsonObject> acceptTransferRequest(ApiClient& api, QString publicKeyFilePath, QString transferId) {
  // The key file is read before any request goes out, so an unreadable file fails with
  // std::runtime_error rather than an ApiException.
  QFile file(publicKeyFilePath);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("Could not read the public key file " + publicKeyFilePath.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  const QString fileName = QFileInfo(publicKeyFilePath).fileName();
  ApiRequest request = makeRequest("POST", QStringLiteral("/api/transfer/accept"));
  // transferId goes as a plain field with no file name; the key file's bytes go as a file part
  // named after the file, with a type guessed from its extension.
  request.multipart = {
      MultipartField{QStringLiteral("transferId"), transferId.toUtf8(), std::nullopt, QString()},
      MultipartField{QStringLiteral("publicKey"), file.readAll(), fileName, contentTypeForFile(fileName)},
  };
  // The service's message replaces the refusal, but no status is attached.
  return objectCall(api, std::move(request), 200, QStringLiteral("Accept failed"), true, false);
}

QCoro::Task<QJsonObject> rejectTransferRequest(ApiClient& api, QString transferId) {
  return objectCall(api,
                    makeRequest("POST", QStringLiteral("/api/transfer/reject"),
                                JsonMembers{{QStringLiteral("transferId"), transferId}}),
                    200, QStringLiteral("Reject failed"), true, false);
}

QCoro::Task<QString> fetchPublicKey(ApiClient& api, QString transferId) {
  ApiRequest request = makeRequest("GET", QStringLiteral("/api/transfer/public-key/") + transferId);
  // Any answer that gets past the mapper is taken as the key; its text is trimmed of surrounding
  // whitespace.
  request.answerAs = ApiRequest::AnswerAs::PlainText;
  request.answerLimit = kPublicKeyAnswerLimit;
  const HttpAnswer answer = co_await exchange(api, std::move(request), mapHttpError);
  co_return answer.body.text.trimmed();
}

QCoro::Task<QJsonObject> fetchTransferStatus(ApiClient& api, QString transferId, QObject* abandonWith) {
  ApiRequest request = makeRequest("GET", QStringLiteral("/api/transfer/status/") + transferId);
  request.abandonWhenGone(abandonWith);
  return objectCall(api, std::move(request), 200, QStringLiteral("Failed to get transfer status"), false, false);
}

std::shared_ptr<DownloadStream> openDownloadStream(ApiClient& api, QString transferId) {
  // The returned shared_ptr is the stream's only owner; the request keeps a raw pointer and
  // feedDownload a QPointer, so when the last shared_ptr goes, the stream is destroyed and
  // feedDownload records nothing.
  auto stream = std::make_shared<DownloadStream>();
  ApiRequest request = makeRequest("GET", QStringLiteral("/api/transfer/download/") + transferId);
  request.answerAs = ApiRequest::AnswerAs::Stream;
  request.longTransfer = true;
  request.stream = stream.get();
  // A reader that lets go of the stream (a failed or cancelled run) ends the download at once.
  request.abandonWhenGone(stream.get());
  // Started without being awaited; the stream is returned at once while the download goes on.
  feedDownload(api, std::move(request), stream.get());
  return stream;
}

// The sizes and the chunk count go as JSON numbers; originalName is always the same fixed name.
QCoro::Task<QJsonObject> initChunkedUpload(ApiClient& api, qint64 packageSize, qint64 totalChunks, QString transferId) {
  return objectCall(api,
                    makeRequest("POST", QStringLiteral("/api/transfer/upload-chunked/init"),
                                JsonMembers{{QStringLiteral("transferId"), transferId},
                                            {QStringLiteral("fileSize"), packageSize},
                                            {QStringLiteral("originalName"), QStringLiteral("encrypted_package.zip")},
                                            {QStringLiteral("totalChunks"), totalChunks}}),
                    200, QStringLiteral("Init failed"), true, false, mapUploadError);
}

// The chunk goes as a raw octet-stream body rather than JSON; upload id u1 and index 3 give the
// path /api/transfer/upload-chunked/u1/3.
QCoro::Task<QJsonObject> uploadChunk(ApiClient& api, QByteArray chunk, qint64 chunkIndex, QString uploadId,
                                     QObject* abandonWith) {
  ApiRequest request = makeRequest("POST", QStringLiteral("/api/transfer/upload-chunked/") + uploadId +
                                               QLatin1Char('/') + QString::number(chunkIndex));
  request.rawBody = std::move(chunk);
  request.rawContentType = "application/octet-stream";
  request.longTransfer = true;
  request.abandonWhenGone(abandonWith);
  // The upload calls map HTTP failures through mapUploadError instead of mapHttpError.
  return objectCall(api, std::move(request), 200, QStringLiteral("Chunk upload failed"), true, false, mapUploadError);
}

QCoro::Task<QJsonObject> completeChunkedUpload(ApiClient& api, QString uploadId, QObject* abandonWith) {
  ApiRequest request = makeRequest("POST", QStringLiteral("/api/transfer/upload-chunked/complete"),
                                   JsonMembers{{QStringLiteral("uploadId"), uploadId}});
  request.abandonWhenGone(abandonWith);
  return objectCall(api, std::move(request), 200, QStringLiteral("Complete failed"), true, false, mapUploadError);
}

QCoro::Task<void> abortChunkedUpload(ApiClient& api, QString uploadId) {
  ApiRequest request = makeRequest("POST", QStringLiteral("/api/transfer/upload-chunked/abort"),
                                   JsonMembers{{QStringLiteral("uploadId"), uploadId}});
  // The answer is discarded whatever its status; only a failed exchange surfaces, mapped through
  // mapUploadError.
  const HttpAnswer ignored = co_await exchange(api, std::move(request), mapUploadError);
}

}  // namespace palvex
