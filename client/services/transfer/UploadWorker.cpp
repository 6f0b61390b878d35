#include "transfer/UploadWorker.h"

#include <utility>

namespace palvex {

namespace {

class UploadWorker {
public:
    explicit UploadWorker(UploadWorkerStart start) : m_start(std::move(start)) {}

    void run() {
        m_start.sendPort->send(m_ackPort);
        try {
            writeEncryptedPackage(m_start.sources, m_buffer, m_start.chunkSize, [this] { flushFullChunks(); });
            flushFullChunks();
            flushRemaining();
            awaitOutstandingAck();
            m_start.sendPort->send(qint64(0));
        } catch (const std::exception& error) {
            // A failure while reading ahead still comes after the acknowledgement of the piece
            // in flight, as it would have without the read-ahead.
            try {
                awaitOutstandingAck();
            } catch (const std::exception&) {
            }
            m_start.sendPort->send(QString::fromLatin1(isolateErrorPrefix) + QString::fromUtf8(error.what()));
        }
        m_ackPort->close(true);
    }

private:
    void flushFullChunks() {
        const qint64 n = m_start.chunkSize * (m_buffer.size() / m_start.chunkSize);
        if (n == 0) return;
        sendPiece(m_buffer.takeFront(n));
    }

    void flushRemaining() {
        if (m_buffer.isEmpty()) return;
        sendPiece(m_buffer.takeFront(m_buffer.size()));
    }

    // The next piece is read and cut while the previous one is uploaded; it is sent only once
    // that one is acknowledged, so no more than one piece is ever in flight.
    void sendPiece(QByteArray piece) {
        awaitOutstandingAck();
        m_start.sendPort->send(std::move(piece));
        m_awaitingAck = true;
    }

    void awaitOutstandingAck() {
        if (!std::exchange(m_awaitingAck, false)) return;
        waitForAck();
    }

    void waitForAck() {
        PortMessage ack;
        switch (m_ackPort->receive(ack, m_start.ackTimeout)) {
        case MessagePort::Wait::Message:
            return;
        case MessagePort::Wait::TimedOut:
            throw AckTimeoutError(
                QStringLiteral("Ack timed out after %1 s").arg(double(m_start.ackTimeout.count()) / 1000.0).toStdString());
        case MessagePort::Wait::Ended:
            throw AckTimeoutError("Ack timed out");
        }
    }

    UploadWorkerStart m_start;
    PortHandle m_ackPort = MessagePort::open();
    ArchiveBuffer m_buffer;
    bool m_awaitingAck = false;
};

}  // namespace

void uploadWorkerMain(UploadWorkerStart start) { UploadWorker(std::move(start)).run(); }

}  // namespace palvex
