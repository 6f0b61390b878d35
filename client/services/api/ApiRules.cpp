/*
 * Helpers that the API client uses around each request. They write ordered JSON objects, pull
 * set-cookie values and the jwt cookie out of answer headers, and sort request paths by whether
 * they need a bearer token or are exempt from CSRF. They also join a path onto the origin and turn
 * a failed HttpError into an ApiException whose message the screens show. The functions share no
 * state. Both error mappers read the failure's answer body first and only then fall back to its
 * description and kind.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "api/ApiClient.h"

namespace palvex {

namespace {
// QJsonDocument serializes only arrays and objects, so the value is wrapped in a one-element array
// and the brackets are cut off. For example, the string a"b becomes ["a\"b"], and mid(1, size - 2)
// leaves "a\"b" with its quotes and escapes kept.
QString jsonText(const QJsonValue& value) {
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}
}  // namespace

// Members are written in list order, unlike QJsonObject, which sorts its keys. Duplicate names are
// written as given. Keys pass through jsonText, so they come out quoted and escaped. For example,
// [("b", 1), ("a", true)] gives {"b":1,"a":true}, and an empty list gives {}.
QByteArray serializeJsonMembers(const JsonMembers& members) {
  QByteArray out = "{";
  for (qsizetype i = 0; i < members.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += jsonText(QJsonValue(members[i].first)).toUtf8();
    out += ':';
    out += jsonText(members[i].second).toUtf8();
  }
  out += '}';
  return out;
}

// Every header named set-cookie, in any letter case, contributes its non-empty lines, in header
// order.
QList<QByteArray> HttpAnswer::setCookieValues() const {
  QList<QByteArray> values;
  for (const auto& [name, value] : headers) {
    if (name.compare("set-cookie", Qt::CaseInsensitive) == 0) {
      // The network layer joins repeated set-cookie headers with line feeds.
      for (const QByteArray& part : value.split('\n')) {
        if (!part.isEmpty()) {
          values << part;
        }
      }
    }
  }
  return values;
}

HttpError::HttpError(Kind kind_, QString description_) : kind(kind_), description(std::move(description_)) {}

// The switch covers every Kind; the return after it only serves values outside the enumeration.
QString httpErrorKindName(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::ConnectionTimeout:
      return QStringLiteral("connection timeout");
    case HttpError::Kind::SendTimeout:
      return QStringLiteral("send timeout");
    case HttpError::Kind::ReceiveTimeout:
      return QStringLiteral("receive timeout");
    case HttpError::Kind::BadStatus:
      return QStringLiteral("bad response");
    case HttpError::Kind::Cancelled:
      return QStringLiteral("request cancelled");
    case HttpError::Kind::ConnectionError:
      return QStringLiteral("connection error");
    case HttpError::Kind::Other:
      return QStringLiteral("unknown");
  }
  return QStringLiteral("unknown");
}

// The description wins; underlying is used only when the description is empty. If both are
// missing, the text ends right after the colon.
QString HttpError::toString() const {
  QString detail = description;
  if (detail.isEmpty() && underlying) {
    detail = *underlying;
  }
  return QStringLiteral("HttpError [") + httpErrorKindName(kind) + QStringLiteral("]: ") + detail;
}

// The text is rebuilt on each call into what_, so the returned pointer stays valid until the next
// call or destruction. If building it throws, a fixed literal is returned to keep the noexcept
// promise.
const char* HttpError::what() const noexcept {
  try {
    what_ = toString().toStdString();
  } catch (...) {
    return "HttpError";
  }
  return what_.c_str();
}

// Prefixes match whole families: /api/auth/register also covers /api/auth/register/verify. The
// three single paths below are excluded only on exact equality. For example,
// /api/auth/login/password gives false, /api/users gives true, and /static/app.js gives false
// through the last rule.
bool needsBearerToken(const QString& path) {
  static const char* const withoutPrefixes[] = {"/api/auth/register", "/api/auth/login/", "/api/auth/password/",
                                                "/api/config/"};
  for (const char* prefix : withoutPrefixes) {
    if (path.startsWith(QLatin1String(prefix))) {
      return false;
    }
  }
  if (path == QLatin1String("/api/auth/refresh") || path == QLatin1String("/health") ||
      path == QLatin1String("/api/csp-violation")) {
    return false;
  }
  return path.startsWith(QLatin1String("/api/"));
}

// Only exact equality counts, so a trailing slash or a query string makes a path non-exempt. For
// example, /api/auth/refresh?x=1 is not exempt.
bool isCsrfExempt(const QString& path) {
  static const char* const exempt[] = {"/api/auth/login/password", "/api/auth/login/totp", "/api/auth/register/verify",
                                       "/api/auth/refresh",        "/api/csrf-token",      "/api/csp-violation"};
  for (const char* candidate : exempt) {
    if (path == QLatin1String(candidate)) {
      return true;
    }
  }
  return false;
}

// The first value that matches wins. The capture stops at the first ';', so cookie attributes are
// dropped: "jwt=abc; Path=/" gives abc. No values, or no match, gives nullopt.
std::optional<QString> extractJwtCookie(const std::optional<QList<QByteArray>>& setCookieValues) {
  if (!setCookieValues || setCookieValues->isEmpty()) {
    return std::nullopt;
  }
  static const QRegularExpression pattern(QStringLiteral("jwt=([^;]+)"));
  for (const QByteArray& value : *setCookieValues) {
    const auto match = pattern.match(QString::fromUtf8(value));
    if (match.hasMatch()) {
      return match.captured(1);
    }
  }
  return std::nullopt;
}

// Precedence runs from an object body's message, to a non-empty text body, to the failure's
// description, to a fixed text chosen by kind. An object body always ends the search, even one
// without a message. For example, {"message": 42} with status 400 gives the message 42 and the
// status 400.
ApiException mapHttpError(const HttpError& failure) {
  const std::optional<int> status = failure.status();
  if (failure.answer) {
    const AnswerBody& body = failure.answer->body;
    if (body.isObject()) {
      const QJsonValue message = body.json.toObject().value(QLatin1String("message"));
      if (message.isString()) {
        return ApiException(message.toString(), status);
      }
      if (message.isUndefined() || message.isNull()) {
        return ApiException(QStringLiteral("Network error"), status);
      }
      // A message of another type is still the service's explanation; show it as written.
      return ApiException(jsonText(message), status);
    }
    if (body.kind == AnswerBody::Kind::Text && !body.text.isEmpty()) {
      return ApiException(body.text, status);
    }
  }
  if (!failure.description.isEmpty()) {
    return ApiException(failure.description, status);
  }
  // SendTimeout, BadStatus and Cancelled have no text of their own and fall through to "Network
  // error".
  switch (failure.kind) {
    case HttpError::Kind::ConnectionTimeout:
      return ApiException(QStringLiteral("Connection timeout"), status);
    case HttpError::Kind::ReceiveTimeout:
      return ApiException(QStringLiteral("Receive timeout"), status);
    case HttpError::Kind::ConnectionError:
      return ApiException(QStringLiteral("No internet connection"), status);
    case HttpError::Kind::Other:
      return ApiException(failure.underlying ? *failure.underlying : QStringLiteral("Unknown error occurred"), status);
    default:
      return ApiException(QStringLiteral("Network error"), status);
  }
}

// The body's message is only a starting value here: statuses 402 and 403 replace it with fixed
// codes. A non-object body, or one with no message, keeps "Upload failed".
ApiException mapUploadError(const HttpError& failure) {
  const std::optional<int> status = failure.status();
  QString message = QStringLiteral("Upload failed");
  if (failure.answer && failure.answer->body.isObject()) {
    const QJsonObject object = failure.answer->body.json.toObject();
    const QJsonValue value = object.value(QLatin1String("message"));
    if (value.isString()) {
      message = value.toString();
    } else if (!value.isUndefined() && !value.isNull()) {
      message = jsonText(value);
    }
  }
  if (status == 402) {
    message = QStringLiteral("INSUFFICIENT_BALANCE");
  } else if (status == 403) {
    message = QStringLiteral("FORBIDDEN");
  }
  return ApiException(message, status);
}

QUrl resolveRequestUrl(const QUrl& origin, const QString& path) {
  const QUrl given(path);
  if (!given.scheme().isEmpty()) {
    return given;
  }
  QString base = origin.toString(QUrl::FullyEncoded);
  while (base.endsWith(QLatin1Char('/'))) {
    base.chop(1);
  }
  QString rest = path;
  while (rest.startsWith(QLatin1String("//"))) {
    rest.remove(0, 1);
  }
  if (!rest.startsWith(QLatin1Char('/'))) {
    rest.prepend(QLatin1Char('/'));
  }
  return QUrl(base + rest);
}

}  // namespace palvex
