#pragma once

// A small HTTPS server for tests that answers each request the way the test says, byte for byte:
// any status line, headers and framing, answers that never end, connections closed at any point.
// It runs on a thread of its own, so it keeps answering while the test's thread is busy or
// blocked, and it trusts nothing it is sent beyond reading one request after another.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace palvex::test {

struct ScriptedRequest {
  // The TLS connection it came on, counted from 1, and its place on that connection from 1.
  int connection = 0;
  int onConnection = 0;
  QByteArray method;
  QByteArray target;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  // The first header of that name (any case), absent when the request had none.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

// What the server does with one request.
struct ScriptedAnswer {
  // Written first, exactly as given.
  QByteArray bytes;
  // Then called again and again while the client keeps reading, until it gives an empty array;
  // it runs on the server's thread.
  std::function<QByteArray()> more;
  // Closes the connection once everything is written.
  bool close = false;
  // Writes nothing at all for this request and closes the connection at once.
  bool dropWithoutAnswer = false;
};

class ScriptedServer {
 public:
  using Script = std::function<ScriptedAnswer(const ScriptedRequest&)>;

  // Listens on a free port of 127.0.0.1 with a certificate of its own for that address.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  QString origin() const;
  quint16 port() const;
  // The PEM file with the certificate to trust for this server.
  QString caFile() const;

  // Every request read so far, in the order they arrived.
  std::vector<ScriptedRequest> requests() const;
  int connectionsAccepted() const;
  int connectionsClosed() const;
  // Bytes of answers handed to TLS so far, over every connection.
  qint64 bytesWritten() const;
  // Bytes of requests read so far, over every connection.
  qint64 bytesReceived() const;
  // From `totalBytes` received on, no connection reads anything more: what the client sends
  // waits in TCP's buffers, as with a service that has stopped taking a request's body.
  void pauseReadingAt(qint64 totalBytes);
  // The connections held back read again within a few milliseconds.
  void resumeReading();

  // Spins the calling thread's event loop until the condition holds or the time is up.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // An answer with its length declared; the headers given come before Content-Type.
  static QByteArray answer(int status, const QByteArray& body, const QByteArray& contentType = "application/json",
                           const QList<QPair<QByteArray, QByteArray>>& headers = {});
  // The head of an answer without Content-Length, whose body the caller writes after it.
  static QByteArray head(int status, const QList<QPair<QByteArray, QByteArray>>& headers);
  // The body in chunked transfer coding, in pieces of `piece` bytes, with the last chunk.
  static QByteArray chunked(const QByteArray& body, qsizetype piece);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace palvex::test
