#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

#include "api/ApiClient.h"
#include "api/CurlTransport.h"
#include "async/Waits.h"

namespace palvex {

class PersistentCookieJar;
class DownloadStream;

// What one exchange takes of its client.
struct WireSetup {
  QUrl url;
  QByteArray extraCaCertificates;
  ApiClientTimeouts timeouts;
  // The cookie step, when the client has one.
  PersistentCookieJar* cookies = nullptr;
};

// A failed exchange, carrying what was asked, whichever connection carried it.
HttpError failureOf(const ApiRequest& request, const HeaderList& headers, HttpError::Kind kind, QString description);

// The request as the transport sends it: a JSON, raw or form body (or none), the headers that
// body needs, which are written back into `headers`, and the stored cookies for the address.
TransportRequest wireRequestOf(const ApiRequest& request, HeaderList& headers, const WireSetup& setup);

// One request on the wire, from the moment it is made until its end is reached: a success
// answer asked for as a stream goes to the stream block by block, any other answer is gathered
// up to its limit; each phase after the connection has its own silence bound (the connection's
// is libcurl's). `end` is reached, from the event loop, when the exchange is over; outcome() then
// gives the answer or throws the failure. Destroying it before then cuts the connection.
class WireExchange : public QObject {
 public:
  WireExchange(const ApiRequest& request, HeaderList headers, WireSetup setup, Waits::TicketPtr end);
  ~WireExchange() override;

  // The answer of a status in 200..299; throws HttpError for any other outcome.
  HttpAnswer outcome() const;
  // The failure of an exchange whose client was closed under it.
  HttpError cancelled() const;

 private:
  enum class Phase { Connecting, Sending, Receiving };

  // The phase timer: silence longer than the phase's bound ends the exchange.
  std::optional<std::chrono::milliseconds> limitFor(Phase phase) const;
  void enter(Phase phase);
  void onSilence();

  // The answer's collection and its limits.
  void onHead();
  void onReadyRead();
  void onDrained();
  void onFinished();
  void take(bool finished);
  bool streamFull() const;
  void cutOverLimit();
  void checkEnd();

  HttpError failure(HttpError::Kind kind, QString description) const;

  const ApiRequest& request_;
  HeaderList headers_;
  WireSetup setup_;
  Waits::TicketPtr end_;
  std::unique_ptr<TransportReply> reply_;
  const QPointer<DownloadStream> stream_;

  QTimer timer_;
  Phase phase_ = Phase::Connecting;
  std::optional<Phase> timedOutIn_;
  bool abandoned_ = false;
  bool toStream_ = false;
  bool overLimit_ = false;
  bool finished_ = false;
  QByteArray received_;
};

}  // namespace palvex
