/*
 * Tests the transfer workers and the MessagePort they talk through. Each case runs a worker on a
 * WorkerThread and plays the other side from the test thread. The upload worker first sends the
 * port it reads acknowledgements from, then one package piece per acknowledgement, then a qint64 0
 * or an ISOLATE_ERROR text. The extract worker sends its data port on the handshake port, takes
 * byte blocks until std::monostate or a close, and answers once on the result port. The
 * MessagePort tests cover awaiting next() in a coroutine on the application thread, and receive
 * with a zero timeout.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <random>
#include <thread>

#include "transfer/EncryptedPackage.h"
#include "transfer/ExtractWorker.h"
#include "transfer/UploadWorker.h"
#include "transfer/WorkerThread.h"

namespace palvex {
namespace {

using namespace std::chrono_literals;

QByteArray bytesOf(qsizetype size, int seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = char(random() & 0xFF);
  return bytes;
}

// ASSERT_TRUE here returns only from this helper, not from the calling test; a file that did not
// open shows up later as wrong content.
void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

// On a timeout the EXPECT fails but a default PortMessage is still returned, so the caller's later
// variant checks fail instead of the test hanging.
PortMessage take(MessagePort& port, std::chrono::milliseconds timeout = 10s) {
  PortMessage message;
  EXPECT_EQ(port.receive(message, timeout), MessagePort::Wait::Message);
  return message;
}

// Each test gets a fresh temporary folder; sources() rewrites the same two file names, so every
// loop case replaces the previous case's files.
class UploadWorkerTest : public ::testing::Test {
 protected:
  // Sources named e.scrt and e.hyb give a package 196 bytes longer than their contents.
  QStringList sources(qsizetype scrtSize, qsizetype hybSize) {
    writeFile(dir.path() + "/e.scrt", bytesOf(scrtSize, 1));
    writeFile(dir.path() + "/e.hyb", bytesOf(hybSize, 2));
    return {dir.path() + "/e.scrt", dir.path() + "/e.hyb"};
  }
  QTemporaryDir dir;
};

// Every piece is one whole chunk except the last, which holds the remainder, and the worker holds
// each next piece until the previous one is acknowledged.
TEST_F(UploadWorkerTest, PiecesAreWholeChunksThenTheRestOnePerAcknowledgement) {
  constexpr qint64 chunk = 1000;
  struct Case {
    qint64 packageSize;
    std::vector<qsizetype> pieces;
  };
  // Sizes cover an exact multiple, a small and a larger remainder, and a package below one chunk:
  // 2005 bytes gives 1000, 1000, 5, and 700 gives a single piece.
  const Case cases[] = {
      {3 * chunk, {1000, 1000, 1000}},
      {2 * chunk + 5, {1000, 1000, 5}},
      {2 * chunk + 30, {1000, 1000, 30}},
      {700, {700}},
  };
  for (const Case& c : cases) {
    const QStringList files = sources(c.packageSize - 196 - 100, 100);
    ArchiveBuffer expected;
    // The expected bytes are built locally with the same sources and chunk size, so the received
    // stream can be compared byte for byte.
    writeEncryptedPackage(files, expected, chunk, [] {});
    ASSERT_EQ(expected.size(), c.packageSize);

    const PortHandle port = MessagePort::open();
    WorkerThread worker([&] { uploadWorkerMain({port, files, chunk, 10s}); });
    // The worker's first message is the acknowledgement port; every later message is a piece, the
    // end marker or an error.
    const PortMessage first = take(*port);
    ASSERT_TRUE(std::holds_alternative<PortHandle>(first));
    const PortHandle ack = std::get<PortHandle>(first);

    QByteArray received;
    std::vector<qsizetype> sizes;
    for (;;) {
      const PortMessage m = take(*port);
      if (const auto* piece = std::get_if<QByteArray>(&m)) {
        received += *piece;
        sizes.push_back(piece->size());
        // Nothing more arrives until the piece is acknowledged.
        PortMessage early;
        // A 20 ms silence after each piece shows that the worker is waiting for the
        // acknowledgement rather than sending ahead.
        EXPECT_EQ(port->receive(early, 20ms), MessagePort::Wait::TimedOut);
        ack->send(qint64(1));
        continue;
      }
      // Anything that is not a piece must be the qint64 end marker, and it must be 0.
      ASSERT_TRUE(std::holds_alternative<qint64>(m));
      EXPECT_EQ(std::get<qint64>(m), 0);
      break;
    }
    EXPECT_EQ(sizes, c.pieces) << c.packageSize;
    // The piece count must equal packageChunkCount, e.g. 2005 bytes with 1000-byte chunks gives 3.
    EXPECT_EQ(qint64(sizes.size()), packageChunkCount(c.packageSize, chunk));
    EXPECT_EQ(received, expected.bytes());
  }
}

// The acknowledgement timeout is 100 ms and the chunk size is 40. The test never acknowledges, so
// both acknowledgement cases end in the timeout error. A closed acknowledgement port is reported
// with the same "Ack timed out" text.
TEST_F(UploadWorkerTest, FailuresArriveAsIsolateErrorTexts) {
  struct Case {
    const char* what;
    bool missingFile;
    bool closeAck;
    const char* contains;
  };
  const Case cases[] = {
      {"no acknowledgement in time", false, false, "ISOLATE_ERROR:Ack timed out after"},
      {"acknowledgement port closed", false, true, "ISOLATE_ERROR:Ack timed out"},
      {"unreadable source", true, false, "ISOLATE_ERROR:Cannot read"},
  };
  for (const Case& c : cases) {
    QStringList files = sources(50, 50);
    if (c.missingFile) files[1] = dir.path() + "/missing.hyb";
    const PortHandle port = MessagePort::open();
    WorkerThread worker([&] { uploadWorkerMain({port, files, 40, 100ms}); });
    const PortMessage first = take(*port);
    ASSERT_TRUE(std::holds_alternative<PortHandle>(first)) << c.what;
    if (c.closeAck) std::get<PortHandle>(first)->close();
    PortMessage m = take(*port);
    while (std::holds_alternative<QByteArray>(m)) m = take(*port);
    ASSERT_TRUE(std::holds_alternative<QString>(m)) << c.what;
    EXPECT_TRUE(std::get<QString>(m).startsWith(c.contains)) << c.what << ": " << std::get<QString>(m).toStdString();
  }
}

// The package is built with the real uploadChunkSize from entries named encrypted_5.scrt and
// encrypted_5.hyb, whose names the extracted paths keep.
class ExtractWorkerTest : public ::testing::Test {
 protected:
  QByteArray package() {
    writeFile(dir.path() + "/encrypted_5.scrt", bytesOf(5000, 3));
    writeFile(dir.path() + "/encrypted_5.hyb", bytesOf(321, 4));
    ArchiveBuffer buffer;
    writeEncryptedPackage({dir.path() + "/encrypted_5.scrt", dir.path() + "/encrypted_5.hyb"}, buffer, uploadChunkSize,
                          [] {});
    return buffer.bytes();
  }
  // mkpath succeeds when the folder already exists, so every call returns the same usable path.
  QString outDir() {
    QDir().mkpath(dir.path() + "/out");
    return dir.path() + "/out";
  }
  QTemporaryDir dir;
};

TEST_F(ExtractWorkerTest, BlocksBecomeTheTwoEntryFilesAndLaterBlocksAreNotRead) {
  const QByteArray pkg = package();
  const PortHandle handshake = MessagePort::open(), result = MessagePort::open();
  WorkerThread worker([&] { extractWorkerMain({handshake, outDir(), result, nullptr, {}}); });
  // The worker's handshake message is the port that package blocks are sent to.
  const PortHandle data = std::get<PortHandle>(take(*handshake));
  for (qsizetype at = 0; at < pkg.size(); at += 777) data->send(pkg.mid(at, 777));
  data->send(std::monostate{});
  const auto outcome = std::get<ExtractResultMessage>(take(*result));
  ASSERT_TRUE(outcome.scrtPath && outcome.hybPath);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(*outcome.scrtPath, outDir() + "/encrypted_5.scrt");
  QFile scrt(*outcome.scrtPath), hyb(*outcome.hybPath);
  ASSERT_TRUE(scrt.open(QIODevice::ReadOnly) && hyb.open(QIODevice::ReadOnly));
  EXPECT_EQ(scrt.readAll(), bytesOf(5000, 3));
  EXPECT_EQ(hyb.readAll(), bytesOf(321, 4));
  PortMessage extra;
  EXPECT_EQ(result->receive(extra, 50ms), MessagePort::Wait::TimedOut);
}

// A stream cut off halfway, by an end marker or by closing the data port, gives neither path and
// no error. Only a missing output folder gives an error.
TEST_F(ExtractWorkerTest, EndWithoutBothEntriesOrAFailureGivesNoPaths) {
  const QByteArray pkg = package();
  struct Case {
    const char* what;
    bool missingFolder;
    bool closeInstead;
    bool expectError;
  };
  const Case cases[] = {
      {"null after half the package", false, false, false},
      {"data port closed", false, true, false},
      {"output folder missing", true, false, true},
  };
  for (const Case& c : cases) {
    const PortHandle handshake = MessagePort::open(), result = MessagePort::open();
    const QString out = c.missingFolder ? dir.path() + "/missing" : outDir();
    WorkerThread worker([&] { extractWorkerMain({handshake, out, result, nullptr, {}}); });
    const PortHandle data = std::get<PortHandle>(take(*handshake));
    // A qint64 on the data port is not a block; the worker must ignore it and keep reading.
    data->send(qint64(42));  // not a block: ignored
    data->send(pkg.left(pkg.size() / 2));
    if (c.closeInstead) {
      data->close();
    } else {
      data->send(std::monostate{});
    }
    const auto outcome = std::get<ExtractResultMessage>(take(*result));
    EXPECT_FALSE(outcome.scrtPath) << c.what;
    EXPECT_FALSE(outcome.hybPath) << c.what;
    EXPECT_EQ(outcome.error.has_value(), c.expectError) << c.what;
  }
}

// The person reads why the download failed: a full disk in their words, a package of the wrong
// shape as what is wrong with it.
TEST_F(ExtractWorkerTest, FailuresOfTheExtractionSayWhatWentWrong) {
  // Writes to /dev/full fail for lack of space; systems without it skip the test.
  if (!QFileInfo(QStringLiteral("/dev/full")).isWritable()) GTEST_SKIP() << "no /dev/full here";
  const QByteArray pkg = package();
  // The .hyb entry's local header starts 30 bytes before its name. That entry is taken as 30
  // header bytes, 15 name bytes ("encrypted_5.hyb") and 321 content bytes, and everything before
  // it is the .scrt entry.
  const qsizetype hybStart = pkg.indexOf("encrypted_5.hyb") - 30;
  const QByteArray scrtEntry = pkg.left(hybStart);
  const QByteArray hybEntry = pkg.mid(hybStart, 30 + 15 + 321);
  struct Case {
    const char* what;
    QByteArray stream;
    QString error;
  };
  // The second case puts two .hyb entries before the .scrt entry, so the extractor meets a
  // duplicate .hyb before both entries are done.
  const Case cases[] = {
      {"a full disk", pkg, "Not enough disk space to save the download"},
      {"a second .hyb", hybEntry + hybEntry + scrtEntry, "The package holds more than one .hyb file"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's link and files so each case starts from an empty output folder.
    QDir(outDir()).removeRecursively();
    const QString out = outDir();
    // The .scrt entry goes to a disk that is full.
    if (QString(c.what) == "a full disk") {
      // A symbolic link named like the .scrt output sends that entry's writes to /dev/full.
      ASSERT_TRUE(QFile::link("/dev/full", out + "/encrypted_5.scrt"));
    }
    const PortHandle handshake = MessagePort::open(), result = MessagePort::open();
    WorkerThread worker([&] { extractWorkerMain({handshake, out, result, nullptr, {}}); });
    const PortHandle data = std::get<PortHandle>(take(*handshake));
    data->send(c.stream);
    data->send(std::monostate{});
    const auto outcome = std::get<ExtractResultMessage>(take(*result));
    EXPECT_FALSE(outcome.scrtPath && outcome.hybPath) << c.what;
    // The whole error text is compared, not just a prefix.
    EXPECT_EQ(outcome.error, std::optional<QString>(c.error)) << c.what;
  }
}

// The coroutine must resume on the application thread for each message, get all 100 in send order,
// and get an empty optional once the port is closed. The 10 s timer quits a hung loop, so ended
// stays false and the test fails.
TEST(MessagePortTest, AwaitingCoroutineResumesOnItsOwnThreadInOrder) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  const PortHandle port = MessagePort::open();
  std::vector<qint64> seen;
  bool ended = false;
  auto reader = [&]() -> QCoro::Task<void> {
    for (;;) {
      const std::optional<PortMessage> m = co_await port->next();
      if (!m) break;
      EXPECT_EQ(QThread::currentThread(), app.thread());
      seen.push_back(std::get<qint64>(*m));
    }
    ended = true;
    app.quit();
  };
  // The task must stay alive until exec returns, since the coroutine's state lives in it.
  auto task = reader();
  std::thread sender([&] {
    for (qint64 i = 1; i <= 100; ++i) port->send(i);
    port->close();
  });
  QTimer::singleShot(10000, &app, &QCoreApplication::quit);
  app.exec();
  sender.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(seen.size(), 100u);
  for (qint64 i = 0; i < 100; ++i) EXPECT_EQ(seen[std::size_t(i)], i + 1);
}

// A look without a wait, as the download makes between blocks: it tells what is there, that
// nothing is yet, or that the port has ended, and misses nothing a thread sends meanwhile.
TEST(MessagePortTest, ALookWithoutAWaitSeesEveryMessageAndTheEnd) {
  // Each case lists what successive zero-timeout receives return. Ended comes only after every
  // queued message has been taken, and it repeats on later looks.
  struct Case {
    const char* what;
    int queued;
    bool closed;
    std::vector<MessagePort::Wait> looks;
  };
  using W = MessagePort::Wait;
  for (const Case& c : {Case{"open and empty", 0, false, {W::TimedOut, W::TimedOut}},
                        Case{"one message", 1, false, {W::Message, W::TimedOut}},
                        Case{"closed behind a message", 1, true, {W::Message, W::Ended, W::Ended}},
                        Case{"closed and empty", 0, true, {W::Ended}}}) {
    SCOPED_TRACE(c.what);
    const PortHandle port = MessagePort::open();
    for (int i = 0; i < c.queued; ++i) port->send(qint64(i));
    if (c.closed) port->close();
    for (const W expected : c.looks) {
      PortMessage message;
      EXPECT_EQ(port->receive(message, 0ms), expected);
    }
  }

  // A sender thread races the polling loop. Every message must be seen in order, and Ended must
  // not come before the last one, even though close() is called while messages are still being
  // taken.
  const PortHandle port = MessagePort::open();
  const qint64 count = 20000;
  std::thread sender([&] {
    for (qint64 i = 1; i <= count; ++i) port->send(i);
    port->close();
  });
  std::vector<qint64> seen;
  for (PortMessage message;;) {
    const W got = port->receive(message, 0ms);
    if (got == W::Ended) break;
    if (got == W::Message) seen.push_back(std::get<qint64>(message));
  }
  sender.join();
  ASSERT_EQ(seen.size(), std::size_t(count));
  for (qint64 i = 0; i < count; ++i) EXPECT_EQ(seen[std::size_t(i)], i + 1);
}

}  // namespace
}  // namespace palvex
