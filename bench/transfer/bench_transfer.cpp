// bench_transfer [size in MiB, default 1024]
// bench_transfer --slow-writer MiB/s [size in MiB, default 1024]
//
// Sends a file from one client to the other through a devservice on loopback and prints, for the
// same run: the upload phase against curl POSTing the same package in 10 MiB pieces to the chunk
// endpoint, the download phase against curl fetching the same package, and the peak resident
// memory of this (the client) process. With --slow-writer, the receiver's disk writes at the
// given rate and the run prints the client's peak memory while it downloads to that disk. Each measured phase starts after a sync, so that neither
// side pays for the other's (or the encryption's) write-back.

#include "support/TransferHarness.h"

#include "api/ServiceApi.h"
#include "transfer/EncryptedPackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

using namespace palvex;
using namespace palvex::transfer_test;

namespace {

constexpr qint64 MiB = 1048576;

double seconds(qint64 ns) { return double(ns) / 1e9; }

qint64 peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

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
    if (const auto csrf = client.api().csrfToken()) h << "-H" << "x-csrf-token: " + *csrf;
    return h;
}

// The whole road with the receiver's extract worker writing at mibPerSecond: a fast link into a
// slow disk, where the download must wait for the disk instead of holding the package.
int slowWriterRun(QCoreApplication& app, QTemporaryDir& work, double mibPerSecond, qint64 sizeMiB) {
    (void)app;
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
    std::printf("download to a %.0f MiB/s disk: %.2f s; client memory %.1f MiB at its start, peak %.1f MiB "
                "(target < 96)\n",
                mibPerSecond, downloadSeconds, double(startKiB) / 1024.0, double(peakKiB) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir work;
    qputenv("APPDATA", (work.path() + "/appdata").toUtf8());
    QCoreApplication app(argc, argv);
    if (argc > 2 && QString(argv[1]) == "--slow-writer") {
        useBuiltCryptoLibrary();
        return slowWriterRun(app, work, QString(argv[2]).toDouble(), argc > 3 ? QString(argv[3]).toLongLong() : 1024);
    }
    const qint64 sizeMiB = argc > 1 ? QString(argv[1]).toLongLong() : 1024;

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
    bob.setEngineOptions(engineOptions);
    const QString origin = QString::fromStdString(service.origin());
    const QString ca = QString::fromStdString(service.caFile());

    const QString input = work.path() + "/input.bin";
    writePatternFile(input, sizeMiB * MiB, 42);
    std::printf("file: %lld MiB\n", static_cast<long long>(sizeMiB));

    // The client: encrypt, package and upload.
    const QString id = requestTransfer(alice, bob);
    accept(bob, id);
    const auto challenge = prepareChallenge(alice, id);
    UploadRun up;
    QElapsedTimer clock;
    clock.start();
    qint64 uploadStart = 0, uploadEnd = 0;
    up.onPhase = [&](const QString& phase) {
        // The encryption's output is still being written back; curl's run starts after a sync too.
        if (phase == "Creating archive...") ::sync();
        if (phase == "Uploading file...") uploadStart = clock.nsecsElapsed();
    };
    // Like curl's run, the phase ends with the last piece's answer; the completion call and the
    // clean-up after it are not part of it.
    QObject::connect(up.progress.get(), &ProgressNotifier::changed, &app, [&](double value) {
        if (value == 1.0) uploadEnd = clock.nsecsElapsed();
    });
    sendFile(alice.engine(), id, input, challenge->receiverPublicKey, up);
    const double clientUpload = seconds(uploadEnd - uploadStart);
    if (!up.host->events.contains("closePage")) {
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(up.host->events.join(" | ")));
        return 1;
    }
    const QStringList packages = storedPackages(service);
    if (packages.size() != 1) return 1;
    const QString package = packages[0];
    const qint64 packageBytes = QFileInfo(package).size();

    // The reference upload: the same package in the same pieces to the same endpoint.
    const QString refId = requestTransfer(alice, bob);
    accept(bob, refId);
    const QJsonObject init = run(initChunkedUpload(alice.api(), packageBytes, packageChunkCount(packageBytes), refId));
    const QString uploadId = init.value("uploadId").toString();
    // One curl run for all pieces: like the client, it keeps its connection from piece to piece.
    QStringList pieceArgs;
    {
        QFile source(package);
        source.open(QIODevice::ReadOnly);
        for (qint64 k = 0; !source.atEnd(); ++k) {
            const QString piece = work.path() + "/piece_" + QString::number(k);
            QFile out(piece);
            out.open(QIODevice::WriteOnly);
            out.write(source.read(uploadChunkSize));
            if (k > 0) pieceArgs << "--next";
            pieceArgs << "-s" << "-o" << "/dev/null" << "--fail" << "--cacert" << ca << authHeaders(alice) << "-H"
                      << "Content-Type: application/octet-stream" << "--data-binary" << "@" + piece
                      << origin + "/api/transfer/upload-chunked/" + uploadId + "/" + QString::number(k);
        }
    }
    ::sync();
    const double curlUpload = runCurl(pieceArgs);
    run(completeChunkedUpload(alice.api(), uploadId));

    // The reference download, then the client's.
    const QString fetched = work.path() + "/fetched.zip";
    ::sync();
    const double curlDownload = runCurl(QStringList{"-s", "--fail", "--cacert", ca} + authHeaders(bob) +
                                        QStringList{"-o", fetched, origin + "/api/transfer/download/" + id});
    QFile::remove(fetched);
    ::sync();

    DownloadRun down;
    down.folder = work.path() + "/Received";
    qint64 downloadStart = 0, downloadEnd = 0;
    down.onPhase = [&](const QString& phase) {
        if (phase == "Downloading & extracting...") downloadStart = clock.nsecsElapsed();
        if (phase == "Decrypting file...") downloadEnd = clock.nsecsElapsed();
    };
    downloadAndDecrypt(bob.engine(), id, down);
    if (!down.host->snackBars().isEmpty() || !QFile::exists(down.folder.value() + "/input.bin")) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(down.host->events.join(" | ")));
        return 1;
    }
    const double clientDownload = seconds(downloadEnd - downloadStart);

    const double mb = double(packageBytes) / MiB;
    std::printf("package: %.1f MiB in %lld pieces\n", mb, static_cast<long long>(packageChunkCount(packageBytes)));
    std::printf("upload   client %7.2f s (%7.1f MiB/s)   curl %7.2f s (%7.1f MiB/s)   ratio %.2f (target >= 0.8)\n",
                clientUpload, mb / clientUpload, curlUpload, mb / curlUpload, curlUpload / clientUpload);
    std::printf("download client %7.2f s (%7.1f MiB/s)   curl %7.2f s (%7.1f MiB/s)   ratio %.2f (target >= 0.8)\n",
                clientDownload, mb / clientDownload, curlDownload, mb / curlDownload, curlDownload / clientDownload);
    std::printf("peak resident memory of the client process: %.1f MiB (target < 96)\n", double(peakRssKiB()) / 1024.0);
    return 0;
}
