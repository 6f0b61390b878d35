// The API client's HTTP stack against a service that answers byte for byte as each test says:
// the framings a friendly service seldom uses, connections it closes, redirects elsewhere,
// answers without end, and exchanges the client gives up on.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ApiTestClient.h"
#include "RunTask.h"
#include "ScriptedServer.h"
#include "api/ApiClient.h"
#include "api/CurlTransport.h"
#include "api/DownloadStream.h"
#include "api/ServiceApi.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace palvex {
namespace {

bool runningUnderWine() {
#if defined(Q_OS_WIN)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

using test::apiFailure;
using test::runSync;
using test::ScriptedAnswer;
using test::ScriptedRequest;
using test::ScriptedServer;

const QByteArray kProfile = R"({"username":"bob","email":"bob@example.org","credit":7})";

// The set-up exchange every client makes first.
std::optional<ScriptedAnswer> csrfAnswer(const ScriptedRequest& request) {
  if (request.target == "/api/csrf-token") {
    return ScriptedAnswer{ScriptedServer::answer(200, R"({"csrfToken":"csrf-1"})"), {}, false, false};
  }
  return std::nullopt;
}

// One client of the given server, signed in with a session token.
struct Client : test::ApiTestClient {
  explicit Client(const ScriptedServer& server, ApiClientTimeouts timeouts = {})
      : ApiTestClient(server.origin(), server.caFile(), std::make_shared<QTemporaryDir>(), timeouts) {
    runSync(api->tokenStore().saveJwtToken(QStringLiteral("session-token")));
    runSync(api->waitUntilReady());
  }
};

QByteArray randomBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(7);
  generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

struct Drained {
  QByteArray bytes;
  int blocks = 0;
};

Drained drain(DownloadStream& stream) {
  Drained out;
  while (auto block = runSync(stream.next())) {
    out.bytes += *block;
    ++out.blocks;
  }
  return out;
}

// The same answer in every framing HTTP/1.1 allows.
enum class Framing { Length, Chunked7, Chunked1, UntilClose };

ScriptedAnswer framed(Framing framing, const QByteArray& body, const QByteArray& contentType) {
  const QList<QPair<QByteArray, QByteArray>> type{{"Content-Type", contentType}};
  switch (framing) {
    case Framing::Length:
      return {ScriptedServer::answer(200, body, contentType), {}, false, false};
    case Framing::Chunked7:
    case Framing::Chunked1:
      return {ScriptedServer::head(200, type + QList<QPair<QByteArray, QByteArray>>{{"Transfer-Encoding", "chunked"}}) +
                  ScriptedServer::chunked(body, framing == Framing::Chunked7 ? 7 : 1),
              {},
              false,
              false};
    case Framing::UntilClose:
      return {ScriptedServer::head(200, type) + body, {}, true, false};
  }
  return {};
}

const char* nameOf(Framing framing) {
  switch (framing) {
    case Framing::Length:
      return "Content-Length";
    case Framing::Chunked7:
      return "chunks of 7 bytes";
    case Framing::Chunked1:
      return "chunks of 1 byte";
    case Framing::UntilClose:
      return "ended by the close";
  }
  return "";
}

TEST(HttpStack, EveryFramingOfAnAnswerReadsAlike) {
  const QByteArray package = randomBytes(400 * 1024 + 3);
  for (Framing framing : {Framing::Length, Framing::Chunked7, Framing::Chunked1, Framing::UntilClose}) {
    SCOPED_TRACE(nameOf(framing));
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      if (request.target.startsWith("/api/transfer/download/")) {
        return framed(framing, package, "application/octet-stream");
      }
      return framed(framing, kProfile, "application/json");
    });
    Client client(server);
    EXPECT_EQ(runSync(fetchProfile(*client.api)).value("username").toString(), QStringLiteral("bob"));

    auto stream = openDownloadStream(*client.api, QStringLiteral("t-1"));
    const Drained got = drain(*stream);
    EXPECT_EQ(got.bytes.size(), package.size());
    EXPECT_TRUE(got.bytes == package);
    // The reader's work follows the bytes, not the service's pieces: a 1-byte chunk is no block.
    EXPECT_LE(got.blocks, package.size() / kMinStreamBlock + 1);
  }
}

// Reads a stream to its end in the background, as the download's reader does.
QCoro::Task<void> drainInto(std::shared_ptr<DownloadStream> stream, QByteArray& into, bool& ended) {
  while (auto block = co_await stream->next()) {
    into += *block;
  }
  ended = true;
}

// The body reaches the reader whole and in order whatever the service's pace and the reader's:
// a service that stops mid-body still has what it sent read (all but less than the reader's
// smallest block), and a reader that lets the stream fill takes the rest in pieces of whatever
// room it has.
TEST(HttpStack, ADownloadArrivesWholeAtEveryPace) {
  const QByteArray package = randomBytes(12 << 20);
  const qsizetype burst = (1 << 20) + 100 * 1024;
  struct Case {
    const char* name;
    // The service sends this much and then waits until the reader has had it.
    qsizetype pauseAfter;
    bool readerWaitsUntilFull;
  };
  for (const Case& c : {Case{"a service that stops after a burst", burst, false},
                        Case{"a reader that lets the stream fill", 0, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{c.pauseAfter == 0};
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      const QByteArray head = ScriptedServer::head(
          200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", QByteArray::number(package.size())}});
      auto rest = std::make_shared<QByteArray>(package.sliced(c.pauseAfter));
      return ScriptedAnswer{head + package.first(c.pauseAfter),
                            [&release, rest] {
                              for (int wait = 0; !release && wait < 3000; ++wait) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                              }
                              return std::exchange(*rest, QByteArray());
                            },
                            false, false};
    });
    Client client(server);
    auto stream = openDownloadStream(*client.api, QStringLiteral("t-1"));
    if (c.readerWaitsUntilFull) {
      ASSERT_TRUE(ScriptedServer::waitFor([&] { return stream->room() == 0; }));
    }
    QByteArray got;
    bool ended = false;
    QCoro::Task<void> reading = drainInto(stream, got, ended);
    EXPECT_TRUE(ScriptedServer::waitFor([&] { return got.size() > c.pauseAfter - kMinStreamBlock; }));
    release = true;
    ASSERT_TRUE(ScriptedServer::waitFor([&] { return ended; }));
    EXPECT_EQ(got.size(), package.size());
    EXPECT_TRUE(got == package);
  }
}

// The service keeps a connection open after an answer and closes it while it is idle; the next
// request finds it gone only when it reuses it.
TEST(HttpStack, AConnectionTheServiceClosedWhileIdleIsReplaced) {
  std::atomic<int> uploads{0};
  ScriptedServer server([&](const ScriptedRequest& request) {
    if (auto csrf = csrfAnswer(request)) {
      return *csrf;
    }
    // Every connection's second request finds it closed, as one closed while idle would.
    if (request.onConnection == 2) {
      return ScriptedAnswer{{}, {}, false, true};
    }
    if (request.target.startsWith("/api/transfer/upload-chunked/")) {
      ++uploads;
      return ScriptedAnswer{
          ScriptedServer::answer(200, R"({"success":true})", "application/json", {{"Connection", "keep-alive"}}),
          {},
          false,
          false};
    }
    return ScriptedAnswer{
        ScriptedServer::answer(200, kProfile, "application/json", {{"Connection", "keep-alive"}}), {}, false, false};
  });
  Client client(server);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(runSync(fetchProfile(*client.api)).value("username").toString(), QStringLiteral("bob"));
  }
  for (int piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(runSync(uploadChunk(*client.api, QByteArray(100000, 'x'), piece, QStringLiteral("u")))
                    .value("success")
                    .toBool());
  }
  // A piece the service dropped unanswered goes again on a new connection, and only there is it
  // answered: it is stored under its index, so the same piece twice is still the same upload.
  EXPECT_EQ(uploads.load(), 3);
}

// Where a redirect points elsewhere than the service, nothing of the request follows it: not the
// bearer token, the CSRF token, a cookie or a body.
TEST(HttpStack, RedirectsOffTheOriginAreNotFollowed) {
  ScriptedServer elsewhere([](const ScriptedRequest&) {
    return ScriptedAnswer{ScriptedServer::answer(200, kProfile), {}, false, false};
  });
  QByteArray location;
  ScriptedServer server([&](const ScriptedRequest& request) {
    if (auto csrf = csrfAnswer(request)) {
      return *csrf;
    }
    if (request.target == "/api/user/profile-here") {
      return ScriptedAnswer{ScriptedServer::answer(200, kProfile), {}, false, false};
    }
    return ScriptedAnswer{
        ScriptedServer::answer(307, "", "text/plain", {{"Location", location}, {"Set-Cookie", "jwt=planted; Path=/"}}),
        {},
        false,
        false};
  });
  Client client(server);

  const QByteArray away = elsewhere.origin().toUtf8();
  const QByteArray plain = "http://127.0.0.1:" + QByteArray::number(server.port());
  for (const QByteArray& target : {away + "/api/user/profile", plain + "/api/user/profile", away + "/"}) {
    location = target;
    SCOPED_TRACE(target.toStdString());
    const ApiException profile = apiFailure([&] { runSync(fetchProfile(*client.api)); });
    EXPECT_EQ(profile.statusCode(), 307);
    EXPECT_EQ(profile.message(), QStringLiteral("The service redirected the request elsewhere; it was not followed"));
    EXPECT_EQ(apiFailure([&] { runSync(rejectTransferRequest(*client.api, QStringLiteral("t-1"))); }).statusCode(),
              307);
    EXPECT_EQ(apiFailure([&] { runSync(uploadChunk(*client.api, "piece", 0, QStringLiteral("u"))); }).message(),
              QStringLiteral("Upload failed"));
  }
  EXPECT_EQ(elsewhere.connectionsAccepted(), 0);

  // Nor is one within the service's own origin: the service has no reason to send one.
  location = server.origin().toUtf8() + "/api/user/profile-here";
  EXPECT_EQ(apiFailure([&] { runSync(fetchProfile(*client.api)); }).statusCode(), 307);
  for (const ScriptedRequest& request : server.requests()) {
    EXPECT_NE(request.target, "/api/user/profile-here");
  }
}

// An answer larger than its call can hold fails as soon as its bytes pass the limit; the rest is
// never read, so it never sits in memory.
TEST(HttpStack, AnswersOverTheirLimitFailAsTheyArrive) {
  const QByteArray key = "-----BEGIN PUBLIC KEY-----\r\n" +
                         QByteArray(2092, 'A').replace(QByteArray(64, 'A'), QByteArray(64, 'A') + "\r\n") +
                         "\r\n-----END PUBLIC KEY-----\r\n";
  // Endless, until the client stops reading.
  auto endless = [](QByteArray piece) { return [piece] { return piece; }; };
  struct Case {
    const char* name;
    QByteArray path;
    ScriptedAnswer answer;
  };
  const QByteArray filler(64 * 1024, ' ');
  const std::vector<Case> cases{
      {"JSON answer with a length of 1 GiB",
       "/api/user/profile",
       {ScriptedServer::head(200, {{"Content-Type", "application/json"}, {"Content-Length", "1073741824"}}) +
            "{\"a\":\"",
        endless(QByteArray(64 * 1024, 'a')), false, false}},
      {"chunked JSON answer without end",
       "/api/user/profile",
       {ScriptedServer::head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}),
        endless(ScriptedServer::chunked(filler, 4096).chopped(5)), false, false}},
      {"refusal whose body never ends",
       "/api/user/profile",
       {ScriptedServer::head(500, {{"Content-Type", "text/plain"}}), endless(filler), true, false}},
      {"public key of endless text",
       "/api/transfer/public-key/t-1",
       {ScriptedServer::head(200, {{"Content-Type", "text/plain"}}) + key, endless(QByteArray(64 * 1024, 'A')), true,
        false}},
      {"public key one byte over",
       "/api/transfer/public-key/t-1",
       {ScriptedServer::answer(200, QByteArray(kPublicKeyAnswerLimit + 1, 'A'), "text/plain"), {}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      return c.answer;
    });
    Client client(server);
    const ApiException e = c.path.startsWith("/api/transfer/public-key/")
                               ? apiFailure([&] { runSync(fetchPublicKey(*client.api, QStringLiteral("t-1"))); })
                               : apiFailure([&] { runSync(fetchProfile(*client.api)); });
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("The service's answer is larger than ")))
        << e.message().toStdString();
    EXPECT_EQ(e.statusCode(), std::nullopt);
    // What the client took in, and what waits in TCP's buffers when it stops: far below the
    // answer, so nothing past the limit was gathered.
    EXPECT_LT(server.bytesWritten(), kAnswerLimit + (32 << 20));
  }

  // A real key with its armour is well within the limit.
  ScriptedServer keyServer([&](const ScriptedRequest& request) {
    if (auto csrf = csrfAnswer(request)) {
      return *csrf;
    }
    return ScriptedAnswer{ScriptedServer::answer(200, key, "text/plain"), {}, false, false};
  });
  Client client(keyServer);
  EXPECT_EQ(runSync(fetchPublicKey(*client.api, QStringLiteral("t-1"))), QString::fromLatin1(key).trimmed());
}

// Header lines without end, or one without end, fail once the head passes what a head can hold,
// long before the receive time-out, with the rest never read, and say so in words.
TEST(HttpStack, EndlessHeadersFailAsTheyArrive) {
  struct Case {
    const char* name;
    QByteArray piece;
    QString message;
  };
  const Case cases[] = {
      {"endless lines", QByteArray("X-Filler: " + QByteArray(1000, 'f') + "\r\n").repeated(64), QString()},
      {"an endless line", QByteArray(64 * 1024, 'f'),
       QStringLiteral("The service's answer has a header line longer than 100 KB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Long: ", [&] { return c.piece; },
                            false, false};
    });
    Client client(server);
    const ApiException e = apiFailure([&] { runSync(fetchProfile(*client.api)); });
    EXPECT_EQ(e.statusCode(), std::nullopt);
    EXPECT_TRUE(e.message().contains(QStringLiteral("header"), Qt::CaseInsensitive)) << e.message().toStdString();
    if (!c.message.isEmpty()) {
      EXPECT_EQ(e.message().toStdString(), c.message.toStdString());
    }
    EXPECT_LT(server.bytesWritten(), 16 << 20);
  }
}

QCoro::Task<void> sendPiece(ApiClient& api, QByteArray piece, QObject* owner, std::optional<ApiException>& failure) {
  try {
    co_await uploadChunk(api, std::move(piece), 0, QStringLiteral("u"), owner);
  } catch (const ApiException& e) {
    failure = e;
  }
}

// A run that gives up on an exchange cuts its connection at once: a piece stops going out, and a
// download stops coming in.
TEST(HttpStack, AbandonedExchangesStopAtOnce) {
  std::atomic<bool> pieceArrived{false};
  ScriptedServer server([&](const ScriptedRequest& request) {
    if (auto csrf = csrfAnswer(request)) {
      return *csrf;
    }
    if (request.target.startsWith("/api/transfer/upload-chunked/")) {
      pieceArrived = true;
      return ScriptedAnswer{ScriptedServer::answer(200, R"({"success":true})"), {}, false, false};
    }
    return ScriptedAnswer{ScriptedServer::head(200, {{"Content-Type", "application/octet-stream"}}),
                          [] { return QByteArray(64 * 1024, 'p'); }, true, false};
  });
  Client client(server);

  // The service takes the first MiB of the piece and then no more of it.
  const qint64 pieceSize = 10 << 20;
  const qint64 pauseAt = server.bytesReceived() + (1 << 20);
  server.pauseReadingAt(pauseAt);
  auto owner = std::make_unique<QObject>();
  std::optional<ApiException> pieceFailure;
  QCoro::Task<void> sending = sendPiece(*client.api, QByteArray(pieceSize, 'x'), owner.get(), pieceFailure);
  const int before = server.connectionsClosed();
  ASSERT_TRUE(ScriptedServer::waitFor([&] { return server.bytesReceived() >= pauseAt; }));
  owner.reset();
  server.resumeReading();
  ASSERT_TRUE(ScriptedServer::waitFor([&] { return pieceFailure.has_value(); }));
  EXPECT_EQ(pieceFailure->message(), QStringLiteral("Upload failed"));
  EXPECT_TRUE(ScriptedServer::waitFor([&] { return server.connectionsClosed() > before; }));
  EXPECT_FALSE(pieceArrived.load());
  EXPECT_LT(server.bytesReceived(), pieceSize);

  // A download whose reader lets go: the service sees the close while it still writes.
  auto stream = openDownloadStream(*client.api, QStringLiteral("t-1"));
  ASSERT_TRUE(runSync(stream->next()).has_value());
  const int open = server.connectionsClosed();
  stream.reset();
  // The client's side ends too, whatever the service hears: the exchange is gone from the client
  // (on a busy machine the curl thread's end of it can come after the service saw the close).
  EXPECT_TRUE(ScriptedServer::waitFor([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return client.api->exchangesUnderWay() == 0;
  }));
  if (runningUnderWine()) {
    GTEST_SKIP() << "under Wine the scripted server's socket never hears of the client's close (the client does "
                    "close it), so the service's side of an abandoned download cannot be seen here";
  }
  EXPECT_TRUE(ScriptedServer::waitFor([&] { return server.connectionsClosed() > open; }));
  const qint64 written = server.bytesWritten();
  EXPECT_LT(written, qint64(1) << 30);
}

// Answers that never end in a way an idle time-out sees: trailer lines without end after the last
// chunk, an API answer that drips a byte at a time, a download that trickles far below any
// working link. Each fails on its own, long before the service would stop.
TEST(HttpStack, AnswersThatNeverEndAreEnded) {
  struct Case {
    const char* name;
    QByteArray first;
    QByteArray piece;
    int pauseMs;
    bool download;
    QString message;
  };
  const Case cases[] = {
      {"endless trailers",
       ScriptedServer::head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}) +
           "2\r\n{}\r\n0\r\n",
       "X-Trailer: " + QByteArray(1000, 't') + "\r\n", 0, false,
       QStringLiteral("The service's answer went on past its end with more than 65536 bytes of trailers")},
      {"an answer that drips",
       ScriptedServer::head(200, {{"Content-Type", "application/json"}, {"Content-Length", "100000"}}), " ", 50, false,
       QStringLiteral("Receiving the answer took longer than 900 ms")},
      {"a download that trickles",
       ScriptedServer::head(200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", "100000"}}), "d", 20,
       true, QStringLiteral("The download almost stopped: it brought less than 1 KB/s for 500 ms")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      return ScriptedAnswer{c.first,
                            [&] {
                              if (c.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
                              return stop ? QByteArray() : c.piece;
                            },
                            true, false};
    });
    // Every pause of the service is far shorter than the idle time-outs.
    Client client(server, ApiClientTimeouts{std::chrono::seconds(30), std::chrono::milliseconds(300),
                                            std::chrono::milliseconds(500)});
    QString message;
    if (c.download) {
      auto stream = openDownloadStream(*client.api, QStringLiteral("t-1"));
      try {
        while (runSync(stream->next(), std::chrono::seconds(20))) {
        }
      } catch (const HttpError& failure) {
        message = failure.description;
      }
    } else {
      message = test::apiFailure([&] { runSync(fetchProfile(*client.api), std::chrono::seconds(20)); }).message();
    }
    EXPECT_EQ(message.toStdString(), c.message.toStdString());
    stop = true;
  }
}

// A client that goes while its exchanges are under way ends each of them at once, in whatever
// phase it stands: the tasks awaiting them have ended when its destructor returns, with the
// cancellation error, and nothing of them is left suspended (the sanitizer build's leak check
// sees what would be).
TEST(HttpStack, AClientThatGoesEndsEveryExchangeAtOnce) {
  struct Phase {
    const char* name;
    // The message the call's failure carries.
    QString message;
  };
  const Phase phases[] = {
      {"connecting", QStringLiteral("The request was cancelled")},
      {"sending the body", QStringLiteral("Upload failed")},
      {"waiting for the answer", QStringLiteral("The request was cancelled")},
      {"streaming a download", QString()},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const QByteArray name(phase.name);
    // What the service holds stays held until the test lets go, after the client has gone.
    std::atomic<bool> letGo{false};
    auto hold = [&letGo]() -> QByteArray {
      while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    };
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (auto csrf = csrfAnswer(request)) {
        return *csrf;
      }
      if (request.target.startsWith("/api/transfer/download/")) {
        return ScriptedAnswer{
            ScriptedServer::head(200, {{"Content-Type", "application/octet-stream"}}) + QByteArray(512 * 1024, 'd'),
            hold, true, false};
      }
      return ScriptedAnswer{{}, hold, true, false};
    });
    // A listener that takes connections and never speaks TLS keeps a client connecting.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString origin =
        name == "connecting" ? QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()) : server.origin();
    auto client = std::make_unique<test::ApiTestClient>(origin, server.caFile());
    runSync(client->api->tokenStore().saveJwtToken(QStringLiteral("session-token")));
    std::optional<QCoro::Task<QJsonObject>> call;
    std::shared_ptr<DownloadStream> stream;
    if (name == "connecting") {
      call.emplace(fetchProfile(*client->api));
      ASSERT_TRUE(ScriptedServer::waitFor([&] { return silent.hasPendingConnections(); }));
    } else {
      runSync(client->api->waitUntilReady());
      if (name == "sending the body") {
        server.pauseReadingAt(server.bytesReceived() + (1 << 20));
        call.emplace(uploadChunk(*client->api, QByteArray(10 << 20, 'x'), 0, QStringLiteral("u"), nullptr));
        ASSERT_TRUE(ScriptedServer::waitFor([&] { return server.bytesReceived() >= (1 << 20); }));
      } else if (name == "waiting for the answer") {
        call.emplace(fetchProfile(*client->api));
        ASSERT_TRUE(ScriptedServer::waitFor([&] { return server.requests().size() == 2; }));
      } else {
        stream = openDownloadStream(*client->api, QStringLiteral("t-1"));
        ASSERT_TRUE(runSync(stream->next()).has_value());
      }
    }
    ASSERT_EQ(client->api->exchangesUnderWay(), name == "connecting" ? 2 : 1);

    client->api.reset();

    if (call) {
      ASSERT_TRUE(call->isReady()) << "the call still waits after its client has gone";
      const ApiException failure = test::apiFailure([&] { runSync(std::move(*call)); });
      EXPECT_EQ(failure.message(), phase.message);
      EXPECT_FALSE(failure.statusCode().has_value());
    } else {
      try {
        while (runSync(stream->next(), std::chrono::seconds(30))) {
        }
        ADD_FAILURE() << "the download ended as if whole";
      } catch (const HttpError& failure) {
        EXPECT_EQ(failure.kind, HttpError::Kind::Cancelled);
      }
    }
    letGo = true;
  }
}

}  // namespace
}  // namespace palvex
