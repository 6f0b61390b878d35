#pragma once

#include <QObject>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "api/HttpError.h"

namespace palvex {

struct FormField {
  QByteArray name;
  QByteArray content;
  // A file field when set; a plain text field otherwise.
  std::optional<QByteArray> fileName;
  QByteArray contentType;
};

// One exchange as it goes on the wire; the API client has added every header of its own, the
// cookies included.
struct TransportRequest {
  QByteArray method = "GET";
  QUrl url;
  HeaderList headers;
  // Sent with its length declared; absent: no body.
  std::optional<QByteArray> body;
  // A multipart form instead of a body; its content type carries the boundary.
  QList<FormField> form;
  // PEM certificates trusted beside the system's.
  QByteArray extraCaCertificates;
  // The most that name resolution, the TCP connection and the TLS handshake may take together;
  // zero leaves libcurl's own bound.
  std::chrono::milliseconds connectTimeout{0};
};

struct Exchange;

// The answer of one exchange as it arrives, on the thread that started it. Its signals come from
// that thread's event loop, one at a time, however the service cut its bytes into pieces: the
// transport gathers what arrives on a worker thread of its own and hands it over in batches.
class TransportReply : public QObject {
  Q_OBJECT
 public:
  ~TransportReply() override;

  // The answer's status once its head has arrived.
  std::optional<int> status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::optional<QByteArray> header(const QByteArray& name) const;

  qint64 bytesAvailable() const;
  QByteArray read(qint64 most);

  bool isFinished() const { return finished_; }
  // After finished: empty when the exchange went through to its end, else the reason it stopped.
  QString errorString() const { return error_; }
  bool failed() const { return !error_.isEmpty(); }
  // After finished: the connection could not be made within the request's connect time-out.
  bool connectTimedOut() const { return connectTimedOut_; }

  // Stops the exchange and closes its connection; finished follows.
  void abort();

 Q_SIGNALS:
  // The connection stands (made or reused) and the request is about to go.
  void connected();
  void uploadProgress(qint64 sent);
  // The request, body included, has gone out.
  void requestSent();
  // The answer's status and headers are known.
  void headReceived();
  void readyRead();
  void finished();

 private:
  friend class CurlTransport;
  friend struct Exchange;
  explicit TransportReply(std::shared_ptr<Exchange> exchange, QObject* parent);
  void deliver();

  std::shared_ptr<Exchange> exchange_;
  qint64 sent_ = 0;
  bool connected_ = false;
  bool requestSent_ = false;
  std::optional<int> status_;
  HeaderList headers_;
  bool finished_ = false;
  bool connectTimedOut_ = false;
  QString error_;
};

// libcurl on a worker thread of its own, for every exchange of the process. Connections are kept
// alive from one exchange to the next; certificates are validated against the system's roots and
// the extra ones given; no redirect is followed; an answer waits on the worker only up to
// kReplyBuffer bytes unread, beyond which the connection is not read (TCP holds the rest back).
class CurlTransport {
 public:
  static CurlTransport& instance();
  ~CurlTransport();

  // Starts the exchange at once; the reply belongs to the caller (parent, if given).
  TransportReply* start(TransportRequest request, QObject* parent = nullptr);

  static constexpr qint64 kReplyBuffer = 1 << 20;
  // The most of a chunked body's trailer lines that is taken; an answer with more fails.
  static constexpr qint64 kTrailerLimit = 64 * 1024;

  struct Worker;

 private:
  CurlTransport();
  std::unique_ptr<Worker> worker_;
};

}  // namespace palvex
