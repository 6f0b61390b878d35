#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace palvex {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// A decoded answer body: JSON when the answer said so, text otherwise.
struct AnswerBody {
  enum class Kind { Empty, Json, Text };
  Kind kind = Kind::Empty;
  QJsonValue json;
  QString text;

  bool isObject() const { return kind == Kind::Json && json.isObject(); }
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;
  AnswerBody body;
  // Every value of the answer's set-cookie header, in order.
  QList<QByteArray> setCookieValues() const;
};

// A failed exchange as the HTTP layer reports it: what kind, the request as sent, the answer if
// one arrived, the layer's own description and the failure underneath, if any.
class HttpError : public std::exception {
 public:
  enum class Kind { ConnectionTimeout, SendTimeout, ReceiveTimeout, BadStatus, Cancelled, ConnectionError, Other };

  HttpError(Kind kind, QString description);

  Kind kind;
  QByteArray method;
  QString path;
  HeaderList requestHeaders;
  std::optional<HttpAnswer> answer;
  QString description;
  // Text form of the underlying failure, when there was one (Kind::Other).
  std::optional<QString> underlying;

  std::optional<int> status() const { return answer ? std::optional<int>(answer->status) : std::nullopt; }
  // "HttpError [<kind>]: <description>"
  QString toString() const;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

QString httpErrorKindName(HttpError::Kind kind);

}  // namespace palvex
