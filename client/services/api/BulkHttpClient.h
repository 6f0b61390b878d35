#pragma once

#include "api/HttpError.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <functional>
#include <optional>
#include <vector>

class QSslSocket;
class QTimer;

namespace palvex {

class DownloadStream;

// One exchange as the bulk client puts it on the wire. The caller (the API client's chain) has
// already added every header of its own, the cookies included.
struct BulkRequest {
    QByteArray method = "GET";
    QUrl url;
    HeaderList headers;
    QByteArray body;
    std::chrono::milliseconds connectTimeout{30'000};
    // Absent: no limit on sending the body.
    std::optional<std::chrono::milliseconds> sendTimeout;
    // Limit on waiting for the answer, and on each silence while its body arrives.
    std::chrono::milliseconds receiveTimeout{30'000};
    // The body of a success answer goes here, block by block, instead of into the outcome.
    QPointer<DownloadStream> stream;
};

struct BulkOutcome {
    enum class Failure { None, ConnectTimeout, SendTimeout, ReceiveTimeout, Cancelled, Connection };
    Failure failure = Failure::None;
    // The socket's own words for a connection failure.
    QString description;
    // The answer's head, when one arrived; with a failure it was cut while its body arrived.
    std::optional<int> status;
    HeaderList headers;
    // The body, unless it went to the stream.
    QByteArray body;
};

class BulkConnection;

// A small HTTP/1.1 client for the exchanges that move the package: the chunk POSTs and the
// download. Its sockets send without delay (TCP_NODELAY): the last segment of every chunk POST
// would otherwise wait for the service's delayed acknowledgement, once per piece. Bodies are
// handed to TLS a few hundred KiB at a time, answers are read in large blocks, and connections
// are kept alive from piece to piece. Certificates are validated with the configuration given.
class BulkHttpClient : public QObject {
    Q_OBJECT
public:
    BulkHttpClient(const QSslConfiguration &ssl, QObject *parent = nullptr);
    ~BulkHttpClient() override;

    // Never throws: every failure is in the outcome.
    QCoro::Task<BulkOutcome> send(BulkRequest request);

    // Sizes of the pipeline: how much of a body waits in TLS at most, the largest block read
    // for a stream, and the smallest one handed on while more of the body is on its way (the
    // same: each block is gathered in a buffer of the largest size).
    static constexpr qint64 kWriteAheadBytes = 512 * 1024;
    static constexpr qint64 kWriteSliceBytes = 256 * 1024;
    static constexpr qint64 kMaxStreamBlock = 1 << 20;
    static constexpr qint64 kMinStreamBlock = kMaxStreamBlock;
    static constexpr qint64 kSocketReadBuffer = 2 << 20;

private:
    BulkConnection *acquire(const QUrl &url, bool &reused);
    void release(BulkConnection *connection, bool reusable);

    QSslConfiguration m_ssl;
    std::vector<QPointer<BulkConnection>> m_idle;
};

} // namespace palvex
