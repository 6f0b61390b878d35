// bench_framing [size in KiB, default 2048]
//
// How much of the UI thread a download costs per byte, by how the service frames the body: the
// same package with its length declared (the reference), in chunks of 64 KiB and in chunks of a
// single byte, from a scripted service on loopback. For each it prints the UI thread's CPU time,
// the number of blocks the reader was handed, the longest stall of the UI thread's event loop,
// and the ratio of the CPU time to the reference's, measured in the same run.

#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "ScriptedServer.h"
#include "api/ApiClient.h"
#include "api/DownloadStream.h"
#include "api/ServiceApi.h"

using namespace palvex;
using palvex::test::ScriptedAnswer;
using palvex::test::ScriptedRequest;
using palvex::test::ScriptedServer;

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Figures {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  double longestStallMs = 0;
  int blocks = 0;
};

template <typename T>
T wait(QCoro::Task<T> task) {
  std::optional<T> value;
  bool done = false;
  auto runner = [&]() -> QCoro::Task<void> {
    value.emplace(co_await task);
    done = true;
  }();
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return std::move(*value);
}

Figures download(ApiClient& api, qsizetype expected) {
  QElapsedTimer clock;
  clock.start();
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(2);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longestGap = std::max(longestGap, now - lastTick);
    lastTick = now;
  });
  ticker.start();

  Figures f;
  const double cpuStart = threadCpuSeconds();
  auto stream = openDownloadStream(api, QStringLiteral("t-1"));
  qsizetype received = 0;
  while (auto block = wait(stream->next())) {
    received += block->size();
    ++f.blocks;
  }
  f.cpuSeconds = threadCpuSeconds() - cpuStart;
  f.wallSeconds = double(clock.nsecsElapsed()) / 1e9;
  f.longestStallMs = double(longestGap) / 1e6;
  if (received != expected) {
    std::fprintf(stderr, "received %lld of %lld bytes\n", static_cast<long long>(received),
                 static_cast<long long>(expected));
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const qsizetype size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048) * 1024;
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toUtf8());
  QCoreApplication app(argc, argv);

  QByteArray package(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) {
    package[i] = char((i * 131) ^ (i >> 9));
  }
  struct Framing {
    const char* name;
    QByteArray wire;
  };
  const QList<QPair<QByteArray, QByteArray>> type{{"Content-Type", "application/octet-stream"}};
  const QList<QPair<QByteArray, QByteArray>> chunkedType =
      type + QList<QPair<QByteArray, QByteArray>>{{"Transfer-Encoding", "chunked"}};
  const std::vector<Framing> framings{
      {"Content-Length (reference)", ScriptedServer::answer(200, package, "application/octet-stream")},
      {"chunks of 64 KiB", ScriptedServer::head(200, chunkedType) + ScriptedServer::chunked(package, 64 * 1024)},
      {"chunks of 1 byte", ScriptedServer::head(200, chunkedType) + ScriptedServer::chunked(package, 1)},
  };

  std::printf("download of %lld KiB from a scripted service on loopback, by framing\n",
              static_cast<long long>(size / 1024));
  double reference = 0;
  for (const Framing& framing : framings) {
    ScriptedServer server([&](const ScriptedRequest& request) {
      if (request.target == "/api/csrf-token") {
        return ScriptedAnswer{ScriptedServer::answer(200, R"({"csrfToken":"c"})"), {}, false, false};
      }
      return ScriptedAnswer{framing.wire, {}, false, false};
    });
    ApiClient::Options options;
    options.settings.serviceBaseUrl = parseServiceOrigin(server.origin());
    options.settings.caFile = server.caFile();
    options.tokenStore = std::make_shared<TokenStore>(std::make_shared<MemoryBackend>());
    ApiClient api(std::move(options));
    wait([&]() -> QCoro::Task<bool> {
      co_await api.waitUntilReady();
      co_return true;
    }());
    const Figures f = download(api, size);
    if (reference == 0) {
      reference = f.cpuSeconds;
    }
    std::printf(
        "  %-28s UI thread CPU %7.1f ms (%5.2f x the reference)  wall %7.1f ms  blocks %5d  "
        "longest UI stall %6.1f ms\n",
        framing.name, f.cpuSeconds * 1e3, f.cpuSeconds / reference, f.wallSeconds * 1e3, f.blocks, f.longestStallMs);
    std::fflush(stdout);
  }
  return 0;
}
