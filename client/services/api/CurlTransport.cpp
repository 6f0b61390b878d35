#include "api/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifndef PALVEX_ROOTS_FROM_SYSTEM_STORE
#define PALVEX_ROOTS_FROM_SYSTEM_STORE 0
#endif

namespace palvex {

// What the worker and the reply's thread share of one exchange. Every field below the mutex is
// read and written under it. The worker holds it only for moves and flags, never while it wakes
// the reply's thread: a thread woken by the holder of a lock it then needs could wait behind the
// holder for as long as a busy machine keeps the holder off its processor.
struct Exchange {
  TransportRequest request;
  CurlTransport::Worker* worker = nullptr;

  std::mutex mutex;
  // Worker to reply. The body arrives in whole blocks: the worker gathers them on its own and
  // only moves them in here, so the reply's thread never waits on a copy or an allocation.
  std::deque<QByteArray> blocks;
  qint64 buffered = 0;
  qint64 sent = 0;
  bool connected = false;
  bool requestSent = false;
  bool headDone = false;
  int status = 0;
  HeaderList headers;
  bool done = false;
  bool connectTimedOut = false;
  QString error;
  // Reply to worker.
  bool abortRequested = false;
  bool readAgain = false;
  bool noticePending = false;

  // Where notices go; cleared by the reply before it goes away. Under its own mutex, which the
  // reply's thread takes only then.
  std::mutex replyMutex;
  TransportReply* reply = nullptr;

  // The worker's own.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_mime* mime = nullptr;
  bool paused = false;
  qint64 uploadTotal = 0;
  QByteArray gathering;
  std::chrono::steady_clock::time_point gatheringSince;
  bool inTrailers = false;
  qint64 trailerBytes = 0;
  // Why the worker itself stopped the exchange, in place of libcurl's own words.
  QString stoppedBecause;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Something changed: true when the reply is to be told (once until it has looked), which the
  // caller does with post() after letting go of the mutex. Called under the mutex.
  [[nodiscard]] bool changed() { return !std::exchange(noticePending, true); }

  void post() {
    std::lock_guard lock(replyMutex);
    if (TransportReply* target = reply) {
      QMetaObject::invokeMethod(
          target, [target] { target->deliver(); }, Qt::QueuedConnection);
    }
  }

  // Hands what has gathered to the reader; called by the worker without the mutex held.
  void handOver() {
    if (gathering.isEmpty()) {
      return;
    }
    QByteArray block = std::exchange(gathering, QByteArray());
    bool tell = false;
    {
      std::lock_guard lock(mutex);
      buffered += block.size();
      blocks.push_back(std::move(block));
      tell = changed();
    }
    if (tell) {
      post();
    }
  }
};

struct CurlTransport::Worker {
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::deque<std::shared_ptr<Exchange>> incoming;
  std::vector<std::shared_ptr<Exchange>> running;
  bool stopping = false;

  void wake() { curl_multi_wakeup(multi); }
  void run();
  // False when libcurl could not make a handle for the exchange.
  bool begin(const std::shared_ptr<Exchange>& exchange);
  void end(const std::shared_ptr<Exchange>& exchange, CURLcode code);
};

namespace {

constexpr qsizetype kNoticeBytes = 256 * 1024;
constexpr auto kNoticeInterval = std::chrono::milliseconds(50);

size_t onBody(char* bytes, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  bool full = false;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->abortRequested) {
      return 0;
    }
    full = exchange->buffered + exchange->gathering.size() >= CurlTransport::kReplyBuffer;
    if (full) {
      exchange->paused = true;
    }
  }
  // Full: the connection is not read until the reader has taken some of what it has.
  if (full) {
    exchange->handOver();
    return CURL_WRITEFUNC_PAUSE;
  }
  // The reader hears of the body in blocks, however small the service's pieces are: when a
  // block's worth has gathered, or a little while after its first bytes arrived.
  if (exchange->gathering.isEmpty()) {
    exchange->gathering.reserve(kNoticeBytes);
    exchange->gatheringSince = std::chrono::steady_clock::now();
  }
  exchange->gathering.append(bytes, qsizetype(length));
  if (exchange->gathering.size() >= kNoticeBytes ||
      std::chrono::steady_clock::now() - exchange->gatheringSince >= kNoticeInterval) {
    exchange->handOver();
  }
  return length;
}

size_t onHeaderLine(char* bytes, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (exchange->inTrailers) {
    // libcurl bounds the head but keeps every trailer line of a chunked body, without end.
    exchange->trailerBytes += qint64(length);
    if (exchange->trailerBytes > CurlTransport::kTrailerLimit) {
      exchange->stoppedBecause = QStringLiteral("The service's answer went on past its end with more than ") +
                                 QString::number(CurlTransport::kTrailerLimit) + QStringLiteral(" bytes of trailers");
      return 0;
    }
    return length;
  }
  // The blank line after the final answer's head; an interim answer's head is followed by more.
  const bool blank = (length == 2 && bytes[0] == '\r' && bytes[1] == '\n') || (length == 1 && bytes[0] == '\n');
  if (!blank) {
    return length;
  }
  long code = 0;
  curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    return length;
  }
  HeaderList headers;
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(exchange->easy, CURLH_HEADER, -1, h));) {
    headers.append({QByteArray(h->name), QByteArray(h->value)});
  }
  // Whatever header lines come after this one are the chunked body's trailers.
  exchange->inTrailers = true;
  bool tell = false;
  {
    std::lock_guard lock(exchange->mutex);
    exchange->status = int(code);
    std::swap(exchange->headers, headers);
    exchange->headDone = true;
    exchange->requestSent = true;
    tell = exchange->changed();
  }
  if (tell) {
    exchange->post();
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
  auto* exchange = static_cast<Exchange*>(user);
  bool tell = false;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->abortRequested) {
      return 1;
    }
    if (uploaded != exchange->sent) {
      exchange->sent = uploaded;
      tell = exchange->changed();
    }
    // libcurl's total counts a form's boundaries too; without one, the body's own length.
    const curl_off_t whole = uploadTotal > 0 ? uploadTotal : curl_off_t(exchange->uploadTotal);
    if (exchange->connected && !exchange->requestSent && uploaded > 0 && uploaded >= whole) {
      exchange->requestSent = true;
      tell = exchange->changed() || tell;
    }
  }
  if (tell) {
    exchange->post();
  }
  return 0;
}

// The connection stands and the request is about to go. A request without a body has gone out
// with its head; one with a body once the progress reports all of it sent.
int onPrereq(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  bool tell = false;
  {
    std::lock_guard lock(exchange->mutex);
    exchange->connected = true;
    if (exchange->uploadTotal == 0) {
      exchange->requestSent = true;
    }
    tell = exchange->changed();
  }
  if (tell) {
    exchange->post();
  }
  return CURL_PREREQFUNC_OK;
}

// The extra certificates, beside the system's roots that the context already trusts.
CURLcode addCertificates(CURL*, void* sslContext, void* user) {
  const auto* pem = static_cast<const QByteArray*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* bio = BIO_new_mem_buf(pem->constData(), int(pem->size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  BIO_free(bio);
  return CURLE_OK;
}

bool sameName(const QByteArray& a, const char* b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

}  // namespace

bool CurlTransport::Worker::begin(const std::shared_ptr<Exchange>& exchange) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    return false;
  }
  exchange->easy = easy;
  Exchange* e = exchange.get();
  const TransportRequest& request = e->request;
  const QByteArray url = request.url.toEncoded();
  curl_easy_setopt(easy, CURLOPT_URL, url.constData());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (PALVEX_ROOTS_FROM_SYSTEM_STORE) {
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, e->errorBuffer);
  if (!request.extraCaCertificates.isEmpty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addCertificates);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &e->request.extraCaCertificates);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, e);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, e);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, e);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, e);
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeout.count()));
  }

  bool contentType = false;
  for (const auto& [name, value] : request.headers) {
    if (sameName(name, "Content-Type")) {
      if (!request.form.isEmpty()) {
        continue;
      }
      contentType = true;
    }
    if (sameName(name, "Content-Length")) {
      continue;
    }
    e->headerList = curl_slist_append(e->headerList, QByteArray(name + ": " + value).constData());
  }
  // The body goes at once: no wait for a go-ahead that the service need not send.
  e->headerList = curl_slist_append(e->headerList, "Expect:");
  if (!contentType && request.form.isEmpty()) {
    e->headerList = curl_slist_append(e->headerList, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, e->headerList);

  if (!request.form.isEmpty()) {
    e->mime = curl_mime_init(easy);
    qint64 total = 0;
    for (const FormField& field : request.form) {
      curl_mimepart* part = curl_mime_addpart(e->mime);
      curl_mime_name(part, field.name.constData());
      curl_mime_data(part, field.content.constData(), size_t(field.content.size()));
      if (field.fileName) {
        curl_mime_filename(part, field.fileName->constData());
        curl_mime_type(part, field.contentType.constData());
      }
      total += field.content.size();
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, e->mime);
    e->uploadTotal = total;
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
  } else if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    e->uploadTotal = request.body->size();
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.constData());
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, e);
  curl_multi_add_handle(multi, easy);
  running.push_back(exchange);
  return true;
}

void CurlTransport::Worker::end(const std::shared_ptr<Exchange>& exchange, CURLcode code) {
  if (exchange->easy) {
    curl_multi_remove_handle(multi, exchange->easy);
  }
  QString error;
  bool headDone = false;
  {
    std::lock_guard lock(exchange->mutex);
    headDone = exchange->headDone;
  }
  if (code != CURLE_OK && !exchange->stoppedBecause.isEmpty()) {
    error = exchange->stoppedBecause;
  } else if (code == CURLE_OUT_OF_MEMORY && !headDone) {
    // libcurl's word for a head line beyond its bound is "Out of memory", which misleads.
    error = QStringLiteral("The service's answer has a header line longer than 100 KB");
  } else if (code != CURLE_OK) {
    error = QString::fromUtf8(exchange->errorBuffer);
    if (error.isEmpty()) {
      error = QString::fromUtf8(curl_easy_strerror(code));
    }
    long osError = 0;
    if (exchange->easy) {
      curl_easy_getinfo(exchange->easy, CURLINFO_OS_ERRNO, &osError);
    }
    // The system's own text for its error: errno here, a Winsock code on Windows.
    const QString reason = osError != 0 ? qt_error_string(int(osError)) : QString();
    if (!reason.isEmpty() && !error.contains(reason)) {
      error += QStringLiteral(" (") + reason + QLatin1Char(')');
    }
  }
  curl_easy_cleanup(exchange->easy);
  exchange->easy = nullptr;
  curl_slist_free_all(exchange->headerList);
  exchange->headerList = nullptr;
  curl_mime_free(exchange->mime);
  exchange->mime = nullptr;
  // The body has gone out or never will: its bytes are not kept for the reply's lifetime.
  exchange->request.body.reset();
  exchange->request.form.clear();
  exchange->handOver();
  bool tell = false;
  {
    std::lock_guard lock(exchange->mutex);
    exchange->done = true;
    exchange->connectTimedOut = code == CURLE_OPERATION_TIMEDOUT && !exchange->connected;
    std::swap(exchange->error, error);
    if (exchange->abortRequested) {
      exchange->error = QStringLiteral("The request was cancelled");
    }
    tell = exchange->changed();
  }
  if (tell) {
    exchange->post();
  }
}

void CurlTransport::Worker::run() {
  for (;;) {
    std::vector<std::shared_ptr<Exchange>> starting;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        break;
      }
      starting.assign(incoming.begin(), incoming.end());
      incoming.clear();
    }
    for (const auto& exchange : starting) {
      if (!begin(exchange)) {
        end(exchange, CURLE_OUT_OF_MEMORY);
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      const std::shared_ptr<Exchange> exchange = *it;
      bool abort = false;
      bool resume = false;
      {
        std::lock_guard lock(exchange->mutex);
        abort = exchange->abortRequested;
        if (exchange->paused && exchange->readAgain) {
          exchange->paused = false;
          resume = true;
        }
        exchange->readAgain = false;
      }
      if (abort) {
        end(exchange, CURLE_ABORTED_BY_CALLBACK);
        it = running.erase(it);
        continue;
      }
      if (resume) {
        curl_easy_pause(exchange->easy, CURLPAUSE_CONT);
      }
      ++it;
    }
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (const auto& exchange : running) {
      // A body that trickles in still reaches the reader a little while after it arrived.
      if (!exchange->gathering.isEmpty()) {
        if (now - exchange->gatheringSince >= kNoticeInterval) {
          exchange->handOver();
        } else {
          wait = std::min(
              wait, std::chrono::ceil<std::chrono::milliseconds>(kNoticeInterval - (now - exchange->gatheringSince)));
        }
      }
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      const auto it = std::find_if(running.begin(), running.end(),
                                   [&](const auto& exchange) { return exchange->easy == message->easy_handle; });
      if (it != running.end()) {
        const std::shared_ptr<Exchange> exchange = *it;
        running.erase(it);
        end(exchange, message->data.result);
      }
    }
    curl_multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
  }
  for (const auto& exchange : running) {
    end(exchange, CURLE_ABORTED_BY_CALLBACK);
  }
  running.clear();
}

CurlTransport& CurlTransport::instance() {
  static CurlTransport transport;
  return transport;
}

CurlTransport::CurlTransport() : worker_(std::make_unique<Worker>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  worker_->multi = curl_multi_init();
  worker_->thread = std::thread([worker = worker_.get()] { worker->run(); });
}

CurlTransport::~CurlTransport() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->wake();
  worker_->thread.join();
  curl_multi_cleanup(worker_->multi);
  curl_global_cleanup();
}

TransportReply* CurlTransport::start(TransportRequest request, QObject* parent) {
  auto exchange = std::make_shared<Exchange>();
  exchange->request = std::move(request);
  exchange->worker = worker_.get();
  auto* reply = new TransportReply(exchange, parent);
  exchange->reply = reply;
  {
    std::lock_guard lock(worker_->mutex);
    worker_->incoming.push_back(exchange);
  }
  worker_->wake();
  return reply;
}

TransportReply::TransportReply(std::shared_ptr<Exchange> exchange, QObject* parent)
    : QObject(parent), exchange_(std::move(exchange)) {}

TransportReply::~TransportReply() {
  {
    std::lock_guard lock(exchange_->replyMutex);
    exchange_->reply = nullptr;
  }
  bool running = false;
  {
    std::lock_guard lock(exchange_->mutex);
    running = !exchange_->done;
    exchange_->abortRequested = true;
  }
  if (running) {
    exchange_->worker->wake();
  }
}

std::optional<QByteArray> TransportReply::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers_) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

qint64 TransportReply::bytesAvailable() const {
  // A reply is read on the thread that started it, whose event loop its notices come through.
  Q_ASSERT(QThread::currentThread() == thread());
  std::lock_guard lock(exchange_->mutex);
  return exchange_->buffered;
}

QByteArray TransportReply::read(qint64 most) {
  Q_ASSERT(QThread::currentThread() == thread());
  // Whole blocks are moved out under the lock; only a block that the caller takes part of is
  // cut, and that after the lock is let go.
  std::vector<QByteArray> taken;
  QByteArray split;
  qint64 total = 0;
  bool wake = false;
  {
    std::lock_guard lock(exchange_->mutex);
    std::deque<QByteArray>& blocks = exchange_->blocks;
    while (!blocks.empty() && total < most) {
      if (total + blocks.front().size() > most) {
        split = std::move(blocks.front());
        blocks.pop_front();
        exchange_->buffered -= split.size();
        break;
      }
      total += blocks.front().size();
      exchange_->buffered -= blocks.front().size();
      taken.push_back(std::move(blocks.front()));
      blocks.pop_front();
    }
    if (exchange_->paused && !exchange_->readAgain) {
      exchange_->readAgain = true;
      wake = true;
    }
  }
  if (!split.isEmpty()) {
    const qint64 part = most - total;
    taken.push_back(split.first(part));
    QByteArray rest = split.sliced(part);
    std::lock_guard lock(exchange_->mutex);
    exchange_->buffered += rest.size();
    exchange_->blocks.push_front(std::move(rest));
  }
  if (wake) {
    exchange_->worker->wake();
  }
  if (taken.size() == 1) {
    return std::move(taken.front());
  }
  qsizetype length = 0;
  for (const QByteArray& block : taken) {
    length += block.size();
  }
  QByteArray joined;
  joined.reserve(length);
  for (const QByteArray& block : taken) {
    joined.append(block);
  }
  return joined;
}

void TransportReply::abort() {
  Q_ASSERT(QThread::currentThread() == thread());
  {
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->done) {
      return;
    }
    exchange_->abortRequested = true;
  }
  exchange_->worker->wake();
}

void TransportReply::deliver() {
  qint64 sent = 0;
  bool connectedNow = false;
  bool sentNow = false;
  bool head = false;
  bool data = false;
  bool done = false;
  {
    std::lock_guard lock(exchange_->mutex);
    exchange_->noticePending = false;
    sent = exchange_->sent;
    connectedNow = exchange_->connected && !connected_;
    sentNow = exchange_->requestSent && !requestSent_;
    if (exchange_->headDone && !status_) {
      head = true;
      status_ = exchange_->status;
      headers_ = exchange_->headers;
    }
    data = exchange_->buffered > 0;
    if (exchange_->done && !finished_) {
      done = true;
      error_ = exchange_->error;
      connectTimedOut_ = exchange_->connectTimedOut;
    }
  }
  // A receiver may end the exchange, and with it this reply, from any of these signals.
  const QPointer<TransportReply> alive(this);
  if (connectedNow) {
    connected_ = true;
    Q_EMIT connected();
    if (!alive) return;
  }
  if (sent != sent_) {
    sent_ = sent;
    Q_EMIT uploadProgress(sent);
    if (!alive) return;
  }
  if (sentNow) {
    requestSent_ = true;
    Q_EMIT requestSent();
    if (!alive) return;
  }
  if (head) {
    Q_EMIT headReceived();
    if (!alive) return;
  }
  if (data) {
    Q_EMIT readyRead();
    if (!alive) return;
  }
  if (done) {
    finished_ = true;
    Q_EMIT finished();
  }
}

}  // namespace palvex
