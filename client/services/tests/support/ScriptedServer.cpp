#include "ScriptedServer.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace palvex::test {

namespace {

// A request head larger than this is not a request of the client under test.
constexpr qsizetype kMaxRequestHead = 1 << 20;
// How far ahead of the client the server writes an answer that goes on and on.
constexpr qint64 kWriteAhead = 256 * 1024;

QByteArray bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return QByteArray(data, qsizetype(size));
}

// A self-signed certificate for 127.0.0.1 and localhost, its own authority, and its key.
std::pair<QByteArray, QByteArray> makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) {
    throw std::runtime_error("cannot make a test certificate");
  }
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());

  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::pair<QByteArray, QByteArray> pem{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

std::optional<QByteArray> ScriptedRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

struct ScriptedServer::State {
  Script script;
  QTemporaryDir folder;
  QString caPath;
  quint16 port = 0;
  // A plain thread, not a QThread: its join is an end that ThreadSanitizer sees, where
  // QThread::wait's hand-over goes through Qt's own lock, which it cannot see in Debian's Qt.
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<ScriptedRequest> requests;
  // The two threads' hand-shakes, under the mutex: the server's thread says whether it listens,
  // and the destructor says when it no longer touches the server's thread. These live as long as
  // the thread, not on the stack of the one that waits, which may go on as soon as it sees the
  // answer.
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<qint64> written{0};
  std::atomic<qint64> received{0};
  // Negative: no pause.
  std::atomic<qint64> pauseAt{-1};
  // The server's thread as Qt knows it; set while it runs.
  QThread* qtThread = nullptr;
};

namespace {

// One accepted connection, on the server's thread: reads requests one after another and writes
// the scripted answer of each.
class Connection : public QObject {
 public:
  Connection(QSslSocket* socket, ScriptedServer::State& state, int number)
      : QObject(socket), socket_(socket), state_(state), number_(number) {
    // Bytes not read stay in TCP's buffers instead of in this process.
    socket->setReadBufferSize(64 * 1024);
    connect(socket, &QIODevice::readyRead, this, &Connection::read);
    pausedRetry_.setSingleShot(true);
    pausedRetry_.setInterval(5);
    connect(&pausedRetry_, &QTimer::timeout, this, &Connection::read);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
      ++state_.closed;
      socket_->deleteLater();
    });
    read();
  }

  void read() {
    qint64 most = socket_->bytesAvailable();
    const qint64 pause = state_.pauseAt;
    if (pause >= 0) {
      most = std::min(most, std::max<qint64>(0, pause - state_.received));
    }
    if (most > 0) {
      const QByteArray bytes = socket_->read(most);
      state_.received += bytes.size();
      in_ += bytes;
    }
    if (pause >= 0 && socket_->bytesAvailable() > 0) {
      // Bytes held back raise no new readyRead, and the pause is lifted on the test's thread:
      // looked at again shortly rather than handed a call across threads through Qt's event
      // queue, whose lock ThreadSanitizer cannot see in Debian's Qt.
      pausedRetry_.start();
    }
    if (most > 0) {
      serveNext();
    }
  }

 private:
  qint64 backlog() const { return socket_->bytesToWrite() + socket_->encryptedBytesToWrite(); }

  void write(const QByteArray& bytes) {
    socket_->write(bytes);
    // Out now, not when the loop next turns: an answer that paces its pieces reaches the client
    // at that pace.
    socket_->flush();
    state_.written += bytes.size();
  }

  void serveNext() {
    if (answering_ || socket_->state() != QAbstractSocket::ConnectedState) {
      return;
    }
    // A body still arriving is not searched for a head again.
    if (waitingFor_ > 0 && in_.size() < waitingFor_) {
      return;
    }
    waitingFor_ = 0;
    const qsizetype end = in_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (in_.size() > kMaxRequestHead) {
        socket_->abort();
      }
      return;
    }
    ScriptedRequest request;
    const QList<QByteArray> lines = in_.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    qint64 length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon <= 0) {
        continue;
      }
      const QByteArray name = lines[i].left(colon).trimmed();
      const QByteArray value = lines[i].mid(colon + 1).trimmed();
      request.headers.append({name, value});
      if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        length = value.toLongLong();
      }
    }
    if (in_.size() < end + 4 + length) {
      waitingFor_ = end + 4 + length;
      return;
    }
    request.body = in_.mid(end + 4, length);
    in_.remove(0, end + 4 + length);
    request.connection = number_;
    request.onConnection = ++served_;
    {
      std::lock_guard lock(state_.mutex);
      state_.requests.push_back(request);
    }
    answer_ = state_.script(request);
    if (answer_.dropWithoutAnswer) {
      socket_->abort();
      return;
    }
    answering_ = true;
    write(answer_.bytes);
    pump();
  }

  void pump() {
    if (!answering_) {
      return;
    }
    while (answer_.more && backlog() < kWriteAhead) {
      const QByteArray next = answer_.more();
      if (next.isEmpty()) {
        answer_.more = nullptr;
        break;
      }
      write(next);
    }
    if (answer_.more) {
      return;
    }
    answering_ = false;
    if (answer_.close) {
      // Sends what is still buffered, then the close.
      socket_->disconnectFromHost();
      return;
    }
    serveNext();
  }

  QSslSocket* socket_;
  ScriptedServer::State& state_;
  int number_;
  int served_ = 0;
  QByteArray in_;
  qsizetype waitingFor_ = 0;
  ScriptedAnswer answer_;
  bool answering_ = false;
  QTimer pausedRetry_;
};

}  // namespace

ScriptedServer::ScriptedServer(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  const auto [certPem, keyPem] = makeCertificate();
  state_->caPath = state_->folder.filePath(QStringLiteral("ca.pem"));
  QFile ca(state_->caPath);
  if (!ca.open(QIODevice::WriteOnly) || ca.write(certPem) != certPem.size()) {
    throw std::runtime_error("cannot write the test certificate");
  }
  ca.close();

  State* state = state_.get();
  state_->thread = std::thread([state, certPem = certPem, keyPem = keyPem] {
    QEventLoop loop;
    QSslServer server;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(certPem, QSsl::Pem));
    configuration.setPrivateKey(QSslKey(keyPem, QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(configuration);
    int connections = 0;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
      while (QTcpSocket* next = server.nextPendingConnection()) {
        ++state->accepted;
        new Connection(static_cast<QSslSocket*>(next), *state, ++connections);
      }
    });
    const bool ok = server.listen(QHostAddress::LocalHost, 0);
    {
      // Told under the lock, so the waiter cannot have gone on while the notice is still being
      // given.
      std::lock_guard lock(state->mutex);
      state->qtThread = QThread::currentThread();
      state->port = ok ? server.serverPort() : 0;
      state->started = true;
      state->changed.notify_all();
    }
    if (!ok) {
      return;
    }
    loop.exec();
    // The destructor's quit() may still be waking this thread's event dispatcher, which goes
    // when the thread ends. Qt orders the two with a lock of its own that ThreadSanitizer cannot
    // see in Debian's Qt; this wait is one it sees.
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [state] { return state->stopped; });
  });
  bool listens = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->started; });
    listens = state_->port != 0;
  }
  if (!listens) {
    state_->thread.join();
    throw std::runtime_error("the scripted server cannot listen on 127.0.0.1");
  }
}

ScriptedServer::~ScriptedServer() {
  // QThread::quit is safe from another thread and also ends a loop that has not begun yet; unlike
  // a queued call it puts nothing in the server thread's event queue.
  state_->qtThread->quit();
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  state_->thread.join();
}

QString ScriptedServer::origin() const { return QStringLiteral("https://127.0.0.1:") + QString::number(state_->port); }

quint16 ScriptedServer::port() const { return state_->port; }

QString ScriptedServer::caFile() const { return state_->caPath; }

std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int ScriptedServer::connectionsAccepted() const { return state_->accepted; }

int ScriptedServer::connectionsClosed() const { return state_->closed; }

qint64 ScriptedServer::bytesWritten() const { return state_->written; }

qint64 ScriptedServer::bytesReceived() const { return state_->received; }

void ScriptedServer::pauseReadingAt(qint64 totalBytes) { state_->pauseAt = totalBytes; }

// A connection held back looks again by itself.
void ScriptedServer::resumeReading() { state_->pauseAt = -1; }

bool ScriptedServer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!condition()) {
    if (deadline.hasExpired()) {
      return condition();
    }
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

QByteArray ScriptedServer::answer(int status, const QByteArray& body, const QByteArray& contentType,
                                  const QList<QPair<QByteArray, QByteArray>>& headers) {
  QList<QPair<QByteArray, QByteArray>> all = headers;
  if (!contentType.isEmpty()) {
    all.append({"Content-Type", contentType});
  }
  all.append({"Content-Length", QByteArray::number(body.size())});
  return head(status, all) + body;
}

QByteArray ScriptedServer::head(int status, const QList<QPair<QByteArray, QByteArray>>& headers) {
  QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
  }
  return text + "\r\n";
}

QByteArray ScriptedServer::chunked(const QByteArray& body, qsizetype piece) {
  QByteArray out;
  out.reserve(body.size() * 2 + 16);
  for (qsizetype at = 0; at < body.size(); at += piece) {
    const QByteArray part = body.mid(at, piece);
    out += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace palvex::test
