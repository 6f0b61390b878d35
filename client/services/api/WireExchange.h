#pragma once

#include <QNetworkCookie>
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

// However it drips, an API answer ends within this many of its receive time-outs.
inline constexpr int kAnswerTimeouts = 3;
// A download that brings less than this on average over one whole long time-out makes no real
// progress: the slowest links in use carry a hundred times more.
inline constexpr qint64 kDownloadFloorBytesPerSecond = 1024;

// Sets a header, replacing the first of that name (any case), else adding it.
void replaceHeader(HeaderList& headers, const QByteArray& name, const QByteArray& value);

// A failed exchange, carrying what was asked, whichever connection carried it.
HttpError failureOf(const ApiRequest& request, const HeaderList& headers, HttpError::Kind kind, QString description);

// The request as the transport sends it: a JSON, raw or form body (or none), the headers that
// body needs, which are written back into `headers`, and the stored cookies for the address.
TransportRequest wireRequestOf(const ApiRequest& request, HeaderList& headers, const WireSetup& setup);

// The most of cookies one request carries: what front ends commonly accept of a header.
inline constexpr qsizetype kCookieHeaderLimit = 8 * 1024;
// The Cookie header for the stored cookies of an address: the session cookie first, then the
// others in the jar's order as long as they fit within kCookieHeaderLimit.
QByteArray cookieHeaderOf(QList<QNetworkCookie> cookies);

// A request head beyond this is refused before it goes: libcurl 7.88 never finishes sending a
// head over 128 KiB, so the call would only wait out its time-out.
inline constexpr qsizetype kRequestHeadLimit = 64 * 1024;
// The bytes of the request line and headers as they go on the wire.
qsizetype headSizeOf(const TransportRequest& wire);

// One request on the wire, from the moment it is made until its end is reached: a success
// answer asked for as a stream goes to the stream block by block, any other answer is gathered
// up to its limit; each phase after the connection has its own silence bound (the connection's
// is libcurl's). `end` is reached, from the event loop, when the exchange is over; outcome() then
// gives the answer or throws the failure. Destroying it before then cuts the connection.
class WireExchange : public QObject {
 public:
  // `headers` are the request's headers as `wire` carries them, for the failure's report.
  WireExchange(const ApiRequest& request, HeaderList headers, TransportRequest wire, WireSetup setup,
               Waits::TicketPtr end);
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
  // Bounds on an answer that drips: an API answer's whole time, and a download's rate.
  void startAnswerBound();
  void startRateWindow();
  void onRateWindow();
  qint64 bytesArrived() const;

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
  QTimer answerBound_;
  bool answerTooSlow_ = false;
  QTimer rateWindow_;
  qint64 arrivedAtWindowStart_ = 0;
  qint64 taken_ = 0;
  bool rateTooLow_ = false;
  bool abandoned_ = false;
  bool toStream_ = false;
  bool overLimit_ = false;
  bool finished_ = false;
  QByteArray received_;
};

}  // namespace palvex
