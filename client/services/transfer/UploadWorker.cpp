#include "transfer/UploadWorker.h"

#include <utility>

namespace palvex {

namespace {

class UploadWorker {
 public:
  explicit UploadWorker(UploadWorkerStart start) : start_(std::move(start)) {}

  void run() {
    start_.sendPort->send(ackPort_);
    try {
      writeEncryptedPackage(start_.sources, buffer_, start_.chunkSize, [this] { flushFullChunks(); });
      flushFullChunks();
      flushRemaining();
      awaitOutstandingAck();
      start_.sendPort->send(qint64(0));
    } catch (const std::exception& error) {
      // A failure while reading ahead still comes after the acknowledgement of the piece
      // in flight, as it would have without the read-ahead.
      try {
        awaitOutstandingAck();
      } catch (const std::exception&) {
      }
      start_.sendPort->send(QString::fromLatin1(isolateErrorPrefix) + QString::fromUtf8(error.what()));
    }
    ackPort_->close(true);
  }

 private:
  void flushFullChunks() {
    const qint64 n = start_.chunkSize * (buffer_.size() / start_.chunkSize);
    if (n == 0) return;
    sendPiece(buffer_.takeFront(n));
  }

  void flushRemaining() {
    if (buffer_.isEmpty()) return;
    sendPiece(buffer_.takeFront(buffer_.size()));
  }

  // The next piece is read and cut while the previous one is uploaded; it is sent only once
  // that one is acknowledged, so no more than one piece is ever in flight.
  void sendPiece(QByteArray piece) {
    awaitOutstandingAck();
    start_.sendPort->send(std::move(piece));
    awaitingAck_ = true;
  }

  void awaitOutstandingAck() {
    if (!std::exchange(awaitingAck_, false)) return;
    waitForAck();
  }

  void waitForAck() {
    PortMessage ack;
    switch (ackPort_->receive(ack, start_.ackTimeout)) {
      case MessagePort::Wait::Message:
        return;
      case MessagePort::Wait::TimedOut:
        throw AckTimeoutError(
            QStringLiteral("Ack timed out after %1 s").arg(double(start_.ackTimeout.count()) / 1000.0).toStdString());
      case MessagePort::Wait::Ended:
        throw AckTimeoutError("Ack timed out");
    }
  }

  UploadWorkerStart start_;
  PortHandle ackPort_ = MessagePort::open();
  ArchiveBuffer buffer_;
  bool awaitingAck_ = false;
};

}  // namespace

void uploadWorkerMain(UploadWorkerStart start) { UploadWorker(std::move(start)).run(); }

}  // namespace palvex
