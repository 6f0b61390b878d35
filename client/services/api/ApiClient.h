#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "api/ApiException.h"
#include "api/HttpError.h"
#include "api/ServiceSettings.h"
#include "api/TokenStore.h"

namespace palvex {

class PersistentCookieJar;
class DownloadStream;

// The most a call gathers of an answer: far above any list the service sends, far below what
// would weigh on the machine. A larger answer fails as its bytes arrive.
inline constexpr qint64 kAnswerLimit = 16 << 20;
// A public key: 1568 bytes in Base64 (2092 characters), with PEM armour, line breaks and blanks.
inline constexpr qint64 kPublicKeyAnswerLimit = 4096;
// The smallest block a stream is handed while more of the body is on its way.
inline constexpr qint64 kMinStreamBlock = 256 * 1024;

struct MultipartField {
  QString name;
  QByteArray content;
  // A file field when set; a plain text field otherwise.
  std::optional<QString> fileName;
  QString contentType;
};

// JSON object members in the order they go on the wire (QJsonObject would sort them).
using JsonMembers = QList<QPair<QString, QJsonValue>>;
QByteArray serializeJsonMembers(const JsonMembers& members);

// One request as the endpoint calls describe it; the client adds address, headers and cookies.
struct ApiRequest {
  enum class AnswerAs { Decoded, PlainText, Stream };

  QByteArray method = "GET";
  QString path;
  std::optional<JsonMembers> jsonBody;
  std::optional<QByteArray> rawBody;
  QByteArray rawContentType;
  QList<MultipartField> multipart;
  HeaderList headers;
  AnswerAs answerAs = AnswerAs::Decoded;
  // Upload chunks and the download: the long send and receive time-outs.
  bool longTransfer = false;
  // Receives the body block by block when answerAs is Stream.
  QPointer<DownloadStream> stream;
  // The most of the answer that is gathered (a stream's body excepted).
  qint64 answerLimit = kAnswerLimit;
  // When set, the exchange is abandoned (its connection cut) as soon as this object is gone:
  // a cancelled run stops sending at once instead of finishing the request unobserved.
  QPointer<QObject> abandonWith;
  bool abandonable = false;
  void abandonWhenGone(QObject* owner) {
    abandonWith = owner;
    abandonable = owner != nullptr;
  }
};

struct ApiClientTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds receive{30'000};
  std::chrono::milliseconds longTransfer{300'000};
};

// True when the request goes out with the bearer token.
bool needsBearerToken(const QString& path);
// True for the paths that never carry x-csrf-token and are never retried after a 403.
bool isCsrfExempt(const QString& path);
// The first jwt cookie value among the set-cookie values, absent when none carries one.
std::optional<QString> extractJwtCookie(const std::optional<QList<QByteArray>>& setCookieValues);
ApiException mapHttpError(const HttpError& failure);
ApiException mapUploadError(const HttpError& failure);
// The request address for a path: the origin followed by the path; absolute addresses unchanged.
QUrl resolveRequestUrl(const QUrl& origin, const QString& path);

// The application's one connection to the service. Requests made before its set-up has ended
// wait for it. What its exchanges need lives in a core that each of them holds, so none of them
// touches the client after it has suspended; when the client is closed or destroyed, every
// exchange still under way ends at once with the cancellation error, and every task that awaits
// one resumes before close() returns.
class ApiClient : public QObject {
  Q_OBJECT
 public:
  struct Options {
    ServiceSettings settings;
    std::shared_ptr<TokenStore> tokenStore;
    ApiClientTimeouts timeouts;
  };

  explicit ApiClient(Options options, QObject* parent = nullptr);
  ~ApiClient() override;

  // The process-wide client (the value of apiClientProvider): created on first use from the
  // environment's settings and the default token store, and kept until the application object
  // goes, which closes it. Throws SettingsError when the settings are unusable.
  static ApiClient& instance();

  // Sends one request through the chain (readiness, cookies, auth headers, CSRF retry).
  // Gives the answer of a status in 200..299; throws HttpError for a failed exchange (of kind
  // Cancelled once the client is closed) and the token store's error when the bearer token
  // cannot be read.
  QCoro::Task<HttpAnswer> send(ApiRequest request);

  // The request step: the bearer token and the CSRF token where the rules call for them.
  QCoro::Task<HeaderList> attachAuthHeaders(ApiRequest request, HeaderList headers);

  // Fetches the CSRF token; never fails.
  QCoro::Task<void> refreshCsrfToken();
  std::optional<QString> csrfToken() const;

  bool isReady() const;
  // Ends at once when the client is closed.
  QCoro::Task<void> waitUntilReady();

  // Forgets every cookie held in memory; sign-out also deletes the folder on disk.
  void forgetCookies();

  // Ends every exchange under way, and every one asked for from now on, with the cancellation
  // error; the tasks that awaited them have resumed when it returns.
  void close();
  bool isClosed() const;
  // Exchanges on the wire, or waiting for the set-up to end.
  int exchangesUnderWay() const;

  const ServiceSettings& settings() const;
  TokenStore& tokenStore();
  const ApiClientTimeouts& timeouts() const;
  // Null when the cookie store could not be opened.
  PersistentCookieJar* cookieJar() const;

  struct Core;

 Q_SIGNALS:
  void becameReady();

 private:
  std::shared_ptr<Core> core_;
  QCoro::Task<void> init_;
};

}  // namespace palvex
