// bench_transfer [--mode loopback|shaped|both] [--rounds N] [--rate-mbit R] [--rtt-ms T] [size in MiB]
// bench_transfer --slow-writer MiB/s [size in MiB, default 1024]
//
// Sends a file from one client to the other through a devservice and prints, for each round:
// the upload phase against curl POSTing the same package in 10 MiB pieces to the chunk endpoint
// over one kept connection, the download phase against curl fetching the same package, the peak
// resident memory of this (the client) process in each phase and the longest stall of its UI
// thread's event loop while the bytes flow. Client and curl take turns within each round, and
// the order flips from one round to the next, so a machine busy with other work weighs on both.
// Each measured phase starts after a sync, so that neither side pays for the other's (or the
// encryption's) write-back.
//
// Modes:
//   loopback  the service on 127.0.0.1, nothing in between: the stress case.
//   shaped    a link like a person's: this process moves into a network namespace of its own
//             (root only), whose loopback runs with an MTU of 1500; the clients and curl reach
//             the service through a relay on 127.0.0.1 that adds half the round trip in each
//             direction, and the hop to the relay is shaped to the rate in each direction with
//             tc's tbf. Nothing leaves the namespace, and it goes away with the process.
//   both      (default) runs loopback and the two shaped links of the targets (100 Mbit/s with a
//             20 ms round trip, 1 Gbit/s with 1 ms) one after the other, each in a process of
//             its own; with --rate-mbit or --rtt-ms given, loopback and that one link.
//
// Targets on the shaped links: the client at least 0.97 of curl's speed at 100 Mbit/s and 0.95
// at 1 Gbit/s, peak client memory under 96 MiB, the longest UI-thread stall under 50 ms.
// Loopback figures are for the record.
//
// With --slow-writer, the receiver's disk writes at the given rate and the run prints the
// client's peak memory while it downloads to that disk: a fast link into a slow disk, where the
// download must wait for the disk instead of holding the package.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DelayRelay.h"
#include "api/ServiceApi.h"
#include "support/TransferHarness.h"
#include "transfer/EncryptedPackage.h"
#include "transfer/TransferMemory.h"

using namespace palvex;
using namespace palvex::transfer_test;

namespace {

constexpr qint64 MiB = 1048576;

struct Settings {
  QString mode = "both";
  int rounds = 1;
  int rateMbit = 100;
  int rttMs = 20;
  qint64 sizeMiB = 1024;
};

double seconds(qint64 ns) { return double(ns) / 1e9; }

qint64 peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

qint64 currentRssKiB() {
  QFile statm("/proc/self/statm");
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// Watches the UI thread while a phase runs: the longest gap between two ticks of a short timer
// (a frame could not have been painted in it), and the largest resident size seen.
class PhaseWatch : public QObject {
 public:
  PhaseWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const qint64 now = clock_.nsecsElapsed();
      longestGapNs_ = std::max(longestGapNs_, now - lastTick_);
      lastTick_ = now;
      peakKiB_ = std::max(peakKiB_, currentRssKiB());
    });
    clock_.start();
  }
  void begin() {
    longestGapNs_ = 0;
    peakKiB_ = currentRssKiB();
    lastTick_ = clock_.nsecsElapsed();
    timer_.start();
  }
  void end() {
    timer_.stop();
    peakKiB_ = std::max(peakKiB_, currentRssKiB());
  }
  double longestStallMs() const { return double(longestGapNs_) / 1e6; }
  double peakMiB() const { return double(peakKiB_) / 1024.0; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 lastTick_ = 0;
  qint64 longestGapNs_ = 0;
  qint64 peakKiB_ = 0;
};

struct PhaseFigures {
  double client = 0;
  double curl = 0;
  double peakMiB = 0;
  double stallMs = 0;
  double ratio() const { return curl / client; }
};

double runCurl(const QStringList& args) {
  QElapsedTimer timer;
  timer.start();
  QProcess curl;
  curl.start("curl", args);
  curl.waitForFinished(-1);
  const qint64 elapsed = timer.nsecsElapsed();
  if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
    std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
    std::exit(1);
  }
  return seconds(elapsed);
}

QStringList authHeaders(Client& client) {
  const QString token = run(client.tokens().readJwtToken()).value_or(QString());
  QStringList h{"-H", "X-Requested-With: XMLHttpRequest", "-H", "Authorization: Bearer " + token};
  if (const auto csrf = client.api().csrfToken())
    h << "-H"
      << "x-csrf-token: " + *csrf;
  return h;
}

void runOrDie(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, args);
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s %s failed\n", qPrintable(program), qPrintable(args.join(' ')));
    std::exit(1);
  }
}

// The shaped link, inside this process's own network namespace: the relay's hop runs at the
// rate in each direction (a class per direction, each with a tbf), the relay's own hop to the
// service is not held back.
void shapeLoopback(int relayPort, int rateMbit) {
  const QString rate = QString::number(rateMbit) + "mbit";
  const QString port = QString::number(relayPort);
  runOrDie("tc", {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "30"});
  for (const char* cls : {"1:10", "1:20"}) {
    runOrDie("tc", {"class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate", "10gbit"});
  }
  runOrDie("tc", {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:30", "htb", "rate", "10gbit"});
  runOrDie("tc", {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                  "dport", port, "0xffff", "flowid", "1:10"});
  runOrDie("tc", {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                  "sport", port, "0xffff", "flowid", "1:20"});
  // The bucket holds at least one timer tick's worth of the rate, or tbf would run below it.
  const QString burst = QString::number(std::max(32, rateMbit * 1000 / 250)) + "kbit";
  for (const char* parent : {"1:10", "1:20"}) {
    runOrDie("tc",
             {"qdisc", "add", "dev", "lo", "parent", parent, "tbf", "rate", rate, "burst", burst, "latency", "400ms"});
  }
}

QStringList pieceArgs(const QStringList& pieces, Client& sender, const QString& origin, const QString& ca,
                      const QString& uploadId) {
  QStringList args;
  for (qsizetype k = 0; k < pieces.size(); ++k) {
    if (k > 0) args << "--next";
    args << "-s"
         << "-o"
         << "/dev/null"
         << "--fail"
         << "--cacert" << ca << authHeaders(sender) << "-H"
         << "Content-Type: application/octet-stream"
         // No "Expect: 100-continue": the client does not wait for a go-ahead before the body
         // either, and curl would wait a second for one the service does not send.
         << "-H"
         << "Expect:"
         << "--data-binary"
         << "@" + pieces[k] << origin + "/api/transfer/upload-chunked/" + uploadId + "/" + QString::number(k);
  }
  return args;
}

void printRange(const char* what, const std::vector<double>& values, const char* unit) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::printf("%s %.2f-%.2f%s", what, *lo, *hi, unit);
}

int runMode(const Settings& s, int argc, char** argv) {
  const bool shaped = s.mode == "shaped";
  bench::RelayProcess relay;
  if (shaped) {
    // Before any thread exists: a namespace of this process's own, then the relay's fork.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "shaped mode: cannot make a network namespace (%s); it needs root\n", std::strerror(errno));
      return 1;
    }
    runOrDie("ip", {"link", "set", "lo", "up"});
    // A person's link carries packets of 1500 bytes, not loopback's 64 KiB.
    runOrDie("ip", {"link", "set", "lo", "mtu", "1500"});
    relay = bench::startDelayRelay(std::chrono::milliseconds(s.rttMs / 2));
    shapeLoopback(relay.port, s.rateMbit);
  }

  QTemporaryDir work;
  qputenv("APPDATA", (work.path() + "/appdata").toUtf8());
  QCoreApplication app(argc, argv);

  useBuiltCryptoLibrary();
  devservice_testing::Options options;
  options.users = {{"alice", "alice-bench-password", 1 << 20}, {"bob", "bob-bench-password", 100}};
  devservice_testing::DevService service(options);
  QString origin = QString::fromStdString(service.origin());
  std::optional<QString> clientOrigin;
  if (shaped) {
    bench::setRelayTarget(relay, service.port());
    origin = "https://127.0.0.1:" + QString::number(relay.port);
    clientOrigin = origin;
  }
  Client alice(service, options.users[0], std::make_shared<MemoryBackend>(), {}, clientOrigin);
  Client bob(service, options.users[1], std::make_shared<MemoryBackend>(), {}, clientOrigin);
  alice.signIn();
  bob.signIn();
  TransferEngineOptions engineOptions;
  engineOptions.temporaryFolder = work.path();
  engineOptions.documentsFolder = work.path() + "/Documents";
  alice.setEngineOptions(engineOptions);
  bob.setEngineOptions(engineOptions);
  const QString ca = QString::fromStdString(service.caFile());

  const QString input = work.path() + "/input.bin";
  writePatternFile(input, s.sizeMiB * MiB, 42);
  if (shaped) {
    std::printf("mode shaped: %d Mbit/s each way, %d ms round trip, MTU 1500; file %lld MiB\n", s.rateMbit, s.rttMs,
                static_cast<long long>(s.sizeMiB));
  } else {
    std::printf("mode loopback; file %lld MiB\n", static_cast<long long>(s.sizeMiB));
  }
  std::fflush(stdout);

  PhaseWatch watch;
  QElapsedTimer clock;
  clock.start();
  QStringList pieces;
  qint64 packageBytes = 0;
  std::vector<PhaseFigures> ups, downs;

  for (int round = 0; round < s.rounds; ++round) {
    // Odd rounds let curl go first, once there is a package to send.
    const bool curlFirst = round % 2 == 1 && !pieces.isEmpty();
    PhaseFigures up, down;

    const QString id = requestTransfer(alice, bob);
    accept(bob, id);
    const auto challenge = prepareChallenge(alice, id);

    auto curlUpload = [&] {
      const QString refId = requestTransfer(alice, bob);
      accept(bob, refId);
      const QJsonObject init =
          run(initChunkedUpload(alice.api(), packageBytes, packageChunkCount(packageBytes), refId));
      const QString uploadId = init.value("uploadId").toString();
      const QStringList args = pieceArgs(pieces, alice, origin, ca, uploadId);
      ::sync();
      up.curl = runCurl(args);
      run(completeChunkedUpload(alice.api(), uploadId));
    };
    auto clientUpload = [&] {
      UploadRun run;
      qint64 start = 0, end = 0;
      run.onPhase = [&](const QString& phase) {
        // The encryption's output is still being written back; curl's run starts after a sync too.
        if (phase == "Creating archive...") ::sync();
        if (phase == "Uploading file...") {
          start = clock.nsecsElapsed();
          watch.begin();
        }
      };
      // Like curl's run, the phase ends with the last piece's answer; the completion call and
      // the clean-up after it are not part of it.
      QObject::connect(run.progress.get(), &ProgressNotifier::changed, &app, [&](double value) {
        if (value == 1.0 && end == 0) {
          end = clock.nsecsElapsed();
          watch.end();
        }
      });
      sendFile(alice.engine(), id, input, challenge->receiverPublicKey, run);
      if (!run.host->events.contains("closePage")) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(run.host->events.join(" | ")));
        std::exit(1);
      }
      up.client = seconds(end - start);
      up.peakMiB = watch.peakMiB();
      up.stallMs = watch.longestStallMs();
    };
    auto preparePieces = [&] {
      if (!pieces.isEmpty()) return;
      const QStringList packages = storedPackages(service);
      if (packages.size() != 1) std::exit(1);
      packageBytes = QFileInfo(packages[0]).size();
      QFile source(packages[0]);
      source.open(QIODevice::ReadOnly);
      for (qint64 k = 0; !source.atEnd(); ++k) {
        const QString piece = work.path() + "/piece_" + QString::number(k);
        QFile out(piece);
        out.open(QIODevice::WriteOnly);
        out.write(source.read(uploadChunkSize));
        pieces << piece;
      }
    };
    auto curlDownload = [&] {
      const QString fetched = work.path() + "/fetched.zip";
      ::sync();
      down.curl = runCurl(QStringList{"-s", "--fail", "--cacert", ca} + authHeaders(bob) +
                          QStringList{"-o", fetched, origin + "/api/transfer/download/" + id});
      QFile::remove(fetched);
    };
    auto clientDownload = [&] {
      ::sync();
      DownloadRun run;
      run.folder = work.path() + "/Received";
      qint64 start = 0, end = 0;
      run.onPhase = [&](const QString& phase) {
        if (phase == "Downloading & extracting...") {
          start = clock.nsecsElapsed();
          watch.begin();
        }
        if (phase == "Decrypting file...") {
          end = clock.nsecsElapsed();
          watch.end();
        }
      };
      downloadAndDecrypt(bob.engine(), id, run);
      if (!run.host->snackBars().isEmpty() || !QFile::exists(run.folder.value() + "/input.bin")) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(run.host->events.join(" | ")));
        std::exit(1);
      }
      QFile::remove(run.folder.value() + "/input.bin");
      down.client = seconds(end - start);
      down.peakMiB = watch.peakMiB();
      down.stallMs = watch.longestStallMs();
    };

    if (curlFirst) {
      curlUpload();
      clientUpload();
      clientDownload();
      curlDownload();
    } else {
      clientUpload();
      preparePieces();
      curlUpload();
      curlDownload();
      clientDownload();
    }

    const double target = !shaped ? 0.0 : s.rateMbit >= 1000 ? 0.95 : 0.97;
    std::printf("round %d/%d (%s first), package %.1f MiB in %lld pieces\n", round + 1, s.rounds,
                curlFirst ? "curl" : "client", double(packageBytes) / MiB,
                static_cast<long long>(packageChunkCount(packageBytes)));
    for (const auto& [name, f] : {std::pair{"upload  ", up}, std::pair{"download", down}}) {
      const double mb = double(packageBytes) / MiB;
      char goal[48] = "for the record";
      if (target > 0) std::snprintf(goal, sizeof goal, "target >= %.2f", target);
      std::printf(
          "  %s client %7.2f s (%6.1f MiB/s)  curl %7.2f s (%6.1f MiB/s)  ratio %.3f (%s)"
          "  peak memory %.1f MiB (target < 96)  longest UI stall %.1f ms (target < 50)\n",
          name, f.client, mb / f.client, f.curl, mb / f.curl, f.ratio(), goal, f.peakMiB, f.stallMs);
    }
    std::fflush(stdout);
    ups.push_back(up);
    downs.push_back(down);
  }

  if (s.rounds > 1) {
    for (const auto& [name, list] : {std::pair{"upload  ", &ups}, std::pair{"download", &downs}}) {
      std::vector<double> ratios, peaks, stalls;
      for (const PhaseFigures& f : *list) {
        ratios.push_back(f.ratio());
        peaks.push_back(f.peakMiB);
        stalls.push_back(f.stallMs);
      }
      if (shaped) {
        std::printf("shaped %d Mbit/s %d ms %s over %d rounds: ", s.rateMbit, s.rttMs, name, s.rounds);
      } else {
        std::printf("loopback %s over %d rounds: ", name, s.rounds);
      }
      printRange("ratio", ratios, "");
      printRange(", peak memory", peaks, " MiB");
      printRange(", longest UI stall", stalls, " ms");
      std::printf("\n");
    }
  }
  std::printf(
      "peak resident memory of the client process over the run (encryption included): %.1f MiB "
      "(target < 96)\n",
      double(peakRssKiB()) / 1024.0);
  if (shaped) bench::stopDelayRelay(relay);
  return 0;
}

// The whole road with the receiver's extract worker writing at mibPerSecond: a fast link into a
// slow disk, where the download must wait for the disk instead of holding the package.
int slowWriterRun(int argc, char** argv, double mibPerSecond, qint64 sizeMiB) {
  QTemporaryDir work;
  QCoreApplication app(argc, argv);
  useBuiltCryptoLibrary();
  devservice_testing::Options options;
  options.users = {{"alice", "alice-bench-password", 1 << 20}, {"bob", "bob-bench-password", 100}};
  devservice_testing::DevService service(options);
  Client alice(service, options.users[0], std::make_shared<MemoryBackend>());
  Client bob(service, options.users[1], std::make_shared<MemoryBackend>());
  alice.signIn();
  bob.signIn();
  TransferEngineOptions engineOptions;
  engineOptions.temporaryFolder = work.path();
  engineOptions.documentsFolder = work.path() + "/Documents";
  alice.setEngineOptions(engineOptions);
  engineOptions.extractAfterWrite = throttledWriter(mibPerSecond);
  bob.setEngineOptions(engineOptions);

  const QString input = work.path() + "/input.bin";
  writePatternFile(input, sizeMiB * MiB, 42);
  std::printf("file: %lld MiB, receiver's disk %.0f MiB/s\n", static_cast<long long>(sizeMiB), mibPerSecond);
  const QString id = requestTransfer(alice, bob);
  accept(bob, id);
  const auto challenge = prepareChallenge(alice, id);
  UploadRun up;
  sendFile(alice.engine(), id, input, challenge->receiverPublicKey, up);
  if (!up.host->events.contains("closePage")) {
    std::fprintf(stderr, "upload failed: %s\n", qPrintable(up.host->events.join(" | ")));
    return 1;
  }
  QFile::remove(input);

  DownloadRun down;
  down.folder = work.path() + "/Received";
  QElapsedTimer clock;
  qint64 startKiB = 0, peakKiB = 0;
  double downloadSeconds = 0;
  down.onPhase = [&](const QString& phase) {
    if (phase == "Downloading & extracting...") {
      resetPeakMemory();
      startKiB = residentMemoryKiB();
      clock.start();
    }
    if (phase == "Decrypting file...") {
      peakKiB = peakMemoryKiB();
      downloadSeconds = seconds(clock.nsecsElapsed());
    }
  };
  downloadAndDecrypt(bob.engine(), id, down);
  if (!down.host->snackBars().isEmpty() || !QFile::exists(down.folder.value() + "/input.bin")) {
    std::fprintf(stderr, "download failed: %s\n", qPrintable(down.host->events.join(" | ")));
    return 1;
  }
  std::printf(
      "download to a %.0f MiB/s disk: %.2f s; client memory %.1f MiB at its start, peak %.1f MiB "
      "(target < 96)\n",
      mibPerSecond, downloadSeconds, double(startKiB) / 1024.0, double(peakKiB) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The client process is measured as the application runs it.
  keepTransferMemoryBounded();
  if (argc > 2 && std::strcmp(argv[1], "--slow-writer") == 0) {
    return slowWriterRun(1, argv, QString(argv[2]).toDouble(), argc > 3 ? QString(argv[3]).toLongLong() : 1024);
  }
  Settings s;
  bool linkGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> QString {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return QString(argv[++i]);
    };
    if (arg == "--mode")
      s.mode = value();
    else if (arg == "--rounds")
      s.rounds = std::max(1, value().toInt());
    else if (arg == "--rate-mbit")
      s.rateMbit = value().toInt(), linkGiven = true;
    else if (arg == "--rtt-ms")
      s.rttMs = value().toInt(), linkGiven = true;
    else if (!arg.empty() && arg[0] != '-')
      s.sizeMiB = QString::fromStdString(arg).toLongLong();
    else {
      std::fprintf(stderr,
                   "usage: bench_transfer [--mode loopback|shaped|both] [--rounds N] [--rate-mbit R] "
                   "[--rtt-ms T] [size in MiB]\n"
                   "       bench_transfer --slow-writer MiB/s [size in MiB]\n");
      return 2;
    }
  }
  if (s.mode == "loopback" || s.mode == "shaped") return runMode(s, argc > 0 ? 1 : 0, argv);
  if (s.mode != "both") {
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(s.mode));
    return 2;
  }
  // Each mode in a process of its own: its own peak memory, and the namespace ends with it.
  struct Link {
    const char* mode;
    int rateMbit;
    int rttMs;
  };
  std::vector<Link> links{{"loopback", s.rateMbit, s.rttMs}};
  if (linkGiven) {
    links.push_back({"shaped", s.rateMbit, s.rttMs});
  } else {
    links.push_back({"shaped", 100, 20});
    links.push_back({"shaped", 1000, 1});
  }
  int status = 0;
  for (const Link& link : links) {
    std::vector<std::string> args{argv[0],
                                  "--mode",
                                  link.mode,
                                  "--rounds",
                                  std::to_string(s.rounds),
                                  "--rate-mbit",
                                  std::to_string(link.rateMbit),
                                  "--rtt-ms",
                                  std::to_string(link.rttMs),
                                  std::to_string(s.sizeMiB)};
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    std::fflush(stdout);
    const int rc = std::system(command.c_str());
    if (rc != 0) status = 1;
  }
  return status;
}
