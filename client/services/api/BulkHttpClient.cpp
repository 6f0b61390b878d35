/*
 * A small HTTP/1.1-over-TLS client in which each BulkConnection writes one request itself and
 * parses the answer from the socket. BulkHttpClient keeps up to four idle connections and offers
 * send as a coroutine. send takes a pooled or new connection and starts it with a completion
 * callback. It stays suspended until that callback resumes it through the event loop, then pools
 * the connection again or deletes it. A success answer that has a DownloadStream is passed to the
 * stream block by block, paced by the stream's room and its drained signal; every other body is
 * gathered into the outcome.
 */
#include "api/BulkHttpClient.h"

#include "api/DownloadStream.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <limits>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace palvex {

namespace {

// Used where a bound does not apply, so std::min picks the other bounds.
constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();
// Caps what is buffered while the blank line that ends the head has not yet been seen.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const int port = url.port(443);
    return port == 443 ? host : host + ':' + QByteArray::number(port);
}

// Origin-form target: an empty path becomes "/", the query follows a '?', and the fragment is
// never sent.
QByteArray requestTarget(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    return target;
}

// Returns the first header whose name matches, ignoring case; later headers of the same name are
// ignored.
std::optional<QByteArray> headerValue(const HeaderList &headers, const char *name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Looks for a token in a comma-separated value, ignoring case and surrounding spaces. For example,
// "keep-alive, Close" holds the token close.
bool headerHasToken(const HeaderList &headers, const char *name, const char *token)
{
    const std::optional<QByteArray> value = headerValue(headers, name);
    if (!value) {
        return false;
    }
    for (const QByteArray &part : value->split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Acknowledges what arrives at once instead of up to 40 ms later. A service that writes an
// answer's head and body apart, without TCP_NODELAY, holds the body back until the head is
// acknowledged; once per piece, that wait would be the largest part of a short answer's time.
// The kernel drops back to delayed acknowledgements by itself, so it is asked again after every
// request and every read.
void acknowledgeAtOnce(QSslSocket *socket)
{
#ifdef Q_OS_LINUX
    // A negative descriptor means the socket is not open. A failing setsockopt is ignored, since
    // the option only affects timing.
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
#else
    Q_UNUSED(socket);
#endif
}

} // namespace

// One kept-alive TLS connection that runs one exchange at a time, as a state machine driven by
// its socket's signals.
class BulkConnection : public QObject {
public:
    using Done = std::function<void(BulkOutcome outcome, bool reusable, bool stale)>;

    BulkConnection(const QSslConfiguration &ssl, const QUrl &url, QObject *parent);

    // Only host and effective port are compared, so any URL on the same host and port can reuse
    // this connection.
    bool matches(const QUrl &url) const { return url.host() == m_host && url.port(443) == m_port; }
    // An idle connection with unread bytes has received something no request asked for, so it is
    // not reused.
    bool usable() const
    {
        return m_socket->state() == QAbstractSocket::ConnectedState && m_socket->isEncrypted() && !m_broken
            && m_socket->bytesAvailable() == 0;
    }

    void start(BulkRequest request, Done done);

private:
    // The phase picks which time limit the single timer runs.
    enum class Phase { Idle, Connecting, Sending, Receiving };
    // Length counts m_remaining down to zero; Chunked parses chunk lines; UntilClose ends only at
    // the disconnect and rules out reuse.
    enum class Framing { Length, Chunked, UntilClose };
    // Size reads a hex size line, Data copies chunk bytes, DataEnd skips the CRLF after a chunk,
    // and Trailer drops lines until an empty one.
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    void enter(Phase phase);
    void writeRequest();
    void feedBody();
    void checkSent();
    void onReadyRead();
    bool parseHead();
    void readBody();
    bool readChunked();
    void deliver(QByteArray block);
    void flushPending();
    QByteArray takeIn(qint64 count);
    void onDisconnected();
    void onSocketError();
    void onTimeout();
    void finish(BulkOutcome::Failure failure, QString description = {});

    QSslSocket *m_socket;
    QTimer *m_timer;
    QString m_host;
    int m_port;
    // Set by protocol errors, disconnects, socket errors and unsolicited bytes. Nothing here
    // clears it, and once set it blocks reuse.
    bool m_broken = false;

    // The exchange under way, and its number on this connection.
    quint64 m_exchange = 0;
    BulkRequest m_request;
    // Non-empty only between start and finish; most handlers return at once when it is empty.
    Done m_done;
    Phase m_phase = Phase::Idle;
    // The phase whose timer fired, reset by start.
    std::optional<Phase> m_timedOutIn;
    QByteArray m_head;
    qint64 m_bodyWritten = 0;
    bool m_headWritten = false;
    bool m_requestSent = false;
    // Tells a kept-alive connection closed before any answer byte, which is stale, from one that
    // failed partway through an answer.
    bool m_sawAnswerBytes = false;
    // Bytes taken from the socket but not yet consumed as head or body.
    QByteArray m_in;
    bool m_headDone = false;
    Framing m_framing = Framing::UntilClose;
    // Under Length framing, the body bytes still to come; under Chunked, the bytes left in the
    // current chunk.
    qint64 m_remaining = 0;
    ChunkState m_chunkState = ChunkState::Size;
    bool m_bodyDone = false;
    bool m_keepAlive = true;
    // The answer is a success whose body goes to the stream.
    bool m_toStream = false;
    // Body bytes gathered into the next block for the stream.
    QByteArray m_pending;
    // Gathers status, headers and any body that is not streamed; finish moves it into the
    // callback.
    BulkOutcome m_outcome;
    // Kept so that finish can detach this exchange from its stream.
    QMetaObject::Connection m_streamDrained;
    QMetaObject::Connection m_streamGone;
};

BulkConnection::BulkConnection(const QSslConfiguration &ssl, const QUrl &url, QObject *parent)
    : QObject(parent), m_socket(new QSslSocket(this)), m_timer(new QTimer(this)), m_host(url.host()),
      m_port(url.port(443))
{
    m_socket->setSslConfiguration(ssl);
    // The certificate is checked against the host the connection was made for.
    m_socket->setPeerVerifyName(m_host);
    // Bounds what TLS holds decrypted; beyond it TCP holds the rest back.
    m_socket->setReadBufferSize(BulkHttpClient::kSocketReadBuffer);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BulkConnection::onTimeout);
    // TCP_NODELAY is switched on once connected, so the head and small body writes are not held
    // back.
    connect(m_socket, &QAbstractSocket::connected, this,
            [this] { m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    // Only an exchange waiting in Connecting advances here; in any other phase the signal is
    // ignored.
    connect(m_socket, &QSslSocket::encrypted, this, [this] {
        if (m_phase == Phase::Connecting) {
            writeRequest();
        }
    });
    // Each flush of encrypted bytes frees room under the write-ahead bound for more body. In
    // Receiving it also lets checkSent see that the last bytes have left.
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, [this] {
        if (m_phase == Phase::Sending || m_phase == Phase::Receiving) {
            feedBody();
        }
    });
    connect(m_socket, &QIODevice::readyRead, this, &BulkConnection::onReadyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &BulkConnection::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &BulkConnection::onSocketError);
    // A handshake that fails validation ends with errorOccurred; the errors are not ignored.
}

// A connection is reused, so every per-exchange field is reset. Raising m_exchange turns queued
// calls made for the previous exchange into no-ops.
void BulkConnection::start(BulkRequest request, Done done)
{
    m_request = std::move(request);
    m_done = std::move(done);
    ++m_exchange;
    m_timedOutIn.reset();
    m_head.clear();
    m_bodyWritten = 0;
    m_headWritten = false;
    m_requestSent = false;
    m_sawAnswerBytes = false;
    m_in.clear();
    m_headDone = false;
    m_framing = Framing::UntilClose;
    m_remaining = 0;
    m_chunkState = ChunkState::Size;
    m_bodyDone = false;
    m_keepAlive = true;
    m_toStream = false;
    m_pending.clear();
    m_outcome = BulkOutcome{};

    if (m_request.stream) {
        m_streamDrained = connect(m_request.stream, &DownloadStream::drained, this, [this] {
            if (m_headDone && !m_bodyDone) {
                readBody();
            }
        });
        // Nobody reads any more: stop instead of holding the connection until the time-out.
        m_streamGone = connect(m_request.stream, &QObject::destroyed, this, [this, exchange = m_exchange] {
            QMetaObject::invokeMethod(
                this,
                [this, exchange] {
                    // Only the exchange that fed that stream; the connection may carry another by now.
                    if (exchange == m_exchange) {
                        finish(BulkOutcome::Failure::Cancelled);
                    }
                },
                Qt::QueuedConnection);
        });
    }

    // Request line, Host, the caller's headers written as given, an optional Content-Length, then
    // the blank line.
    QByteArray head = m_request.method + ' ' + requestTarget(m_request.url) + " HTTP/1.1\r\nHost: "
        + hostHeader(m_request.url) + "\r\n";
    for (const auto &[name, value] : m_request.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Added only when the caller gave no Content-Length and there is a body or the method is POST
    // or PUT. An empty POST therefore sends Content-Length: 0, while a GET with an empty body
    // sends none.
    if (!headerValue(m_request.headers, "Content-Length")
        && (!m_request.body.isEmpty() || m_request.method == "POST" || m_request.method == "PUT")) {
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    }
    head += "\r\n";
    m_head = std::move(head);

    if (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->isEncrypted()) {
        // Queued, so that the outcome never arrives inside the caller's own call.
        m_phase = Phase::Connecting;
        // The phase is set directly rather than through enter, so no connect timer runs for a
        // reused connection. The exchange check drops this call if the exchange has already
        // finished and another has started.
        QMetaObject::invokeMethod(
            this,
            [this, exchange = m_exchange] {
                if (exchange == m_exchange) {
                    writeRequest();
                }
            },
            Qt::QueuedConnection);
        return;
    }
    // The connect limit covers both the TCP connection and the TLS handshake; the encrypted signal
    // then writes the request.
    enter(Phase::Connecting);
    m_socket->connectToHostEncrypted(m_host, quint16(m_port));
}

// Restarts the single-shot timer with the phase's limit, so entering the same phase again restarts
// the count. A phase without a limit stops the timer, which means waiting without end.
void BulkConnection::enter(Phase phase)
{
    m_phase = phase;
    std::optional<std::chrono::milliseconds> limit;
    switch (phase) {
    case Phase::Connecting: limit = m_request.connectTimeout; break;
    case Phase::Sending: limit = m_request.sendTimeout; break;
    case Phase::Receiving: limit = m_request.receiveTimeout; break;
    case Phase::Idle: break;
    }
    if (limit) {
        m_timer->start(*limit);
    } else {
        m_timer->stop();
    }
}

void BulkConnection::writeRequest()
{
    // Drops late encrypted signals and queued calls that arrive after the exchange has finished.
    if (m_phase != Phase::Connecting || !m_done) {
        return;
    }
    m_socket->write(m_head);
    m_headWritten = true;
    // With no body, the exchange goes straight to Receiving, so the send limit only ever times a
    // body.
    enter(m_request.body.isEmpty() ? Phase::Receiving : Phase::Sending);
    feedBody();
}

// Body slices are written while plaintext and encrypted bytes waiting together stay under
// kWriteAheadBytes. Each encryptedBytesWritten resumes from m_bodyWritten, so a large body goes
// out over many signals.
void BulkConnection::feedBody()
{
    if (!m_headWritten) {
        return;
    }
    const QByteArray &body = m_request.body;
    // A few slices at a time: TLS encrypts all it is given at once, and holds it encrypted.
    while (m_bodyWritten < body.size()
           && m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < BulkHttpClient::kWriteAheadBytes) {
        const qint64 slice = std::min<qint64>(BulkHttpClient::kWriteSliceBytes, body.size() - m_bodyWritten);
        const qint64 written = m_socket->write(body.constData() + m_bodyWritten, slice);
        // A zero or failed write stops feeding; the socket error or the timer then ends the
        // exchange.
        if (written <= 0) {
            return;
        }
        m_bodyWritten += written;
    }
    checkSent();
}

// The request counts as sent only when the whole body has been handed to the socket and both of
// its write buffers are empty. Only then does the receive limit start.
void BulkConnection::checkSent()
{
    if (m_requestSent || m_bodyWritten < m_request.body.size()) {
        return;
    }
    if (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() > 0) {
        return;
    }
    m_requestSent = true;
    acknowledgeAtOnce(m_socket);
    if (m_phase == Phase::Sending) {
        enter(Phase::Receiving);
    }
}

void BulkConnection::onReadyRead()
{
    // Bytes on a connection with no exchange mark it broken, so usable and finish will not reuse
    // it.
    if (!m_done) {
        // Nothing is owed on an idle connection.
        if (m_socket->bytesAvailable() > 0) {
            m_broken = true;
        }
        return;
    }
    // Bytes that arrive before the request is written stay in the socket until it is.
    if (m_phase == Phase::Connecting) {
        return;
    }
    if (m_socket->bytesAvailable() > 0) {
        m_sawAnswerBytes = true;
    }
    acknowledgeAtOnce(m_socket);
    if (m_phase == Phase::Receiving) {
        // The receive limit counts silence, as the body arrives block by block.
        enter(Phase::Receiving);
    }
    // While the head is incomplete, everything available is gathered. Body bytes that follow the
    // head stay in m_in for readBody.
    if (!m_headDone) {
        m_in += m_socket->readAll();
        if (!parseHead()) {
            return;
        }
    }
    readBody();
}

// Loops so that interim 1xx answers are skipped. Lines split on '\n' are trimmed, which also
// removes the CR. For example, "HTTP/1.1 200 OK" splits into HTTP/1.1, 200 and OK, so the status
// is 200.
bool BulkConnection::parseHead()
{
    for (;;) {
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end < 0) {
            // A head still unfinished past kMaxHeadBytes fails the exchange; a shorter one waits
            // for more bytes.
            if (m_in.size() > kMaxHeadBytes) {
                m_broken = true;
                finish(BulkOutcome::Failure::Connection, QStringLiteral("The service's answer has no valid head"));
            }
            return false;
        }
        const QList<QByteArray> lines = m_in.left(end).split('\n');
        // Removing just the head and its blank line keeps any body bytes that arrived with it.
        m_in.remove(0, end + 4);
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        bool ok = false;
        const int status = statusLine.size() >= 2 ? statusLine[1].toInt(&ok) : 0;
        if (!ok || !statusLine[0].startsWith("HTTP/1.")) {
            m_broken = true;
            finish(BulkOutcome::Failure::Connection, QStringLiteral("The service's answer has no valid status line"));
            return false;
        }
        HeaderList headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
        }
        if (status >= 100 && status < 200) {
            // An interim answer; the real one follows.
            continue;
        }
        // Repeated headers joined with line feeds, as the answers of the other calls carry them.
        HeaderList joined;
        for (const auto &[name, value] : headers) {
            auto it = std::find_if(joined.begin(), joined.end(),
                                   [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
            if (it == joined.end()) {
                joined.append({name, value});
            } else {
                // set-cookie values are joined with line feeds, as setCookieValues splits them;
                // other repeated headers are joined with commas. For example, Vary: a and Vary: b
                // become a,b.
                const char separator = name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? '\n' : ',';
                it->second += separator + value;
            }
        }
        m_outcome.status = status;
        m_outcome.headers = std::move(joined);
        // HTTP/1.0 or Connection: close means the service closes after this answer.
        m_keepAlive = !statusLine[0].startsWith("HTTP/1.0") && !headerHasToken(m_outcome.headers, "Connection", "close");
        // Chunked wins over Content-Length when both are present. 204 and 304 carry no body.
        // Anything else is read until the close.
        if (headerHasToken(m_outcome.headers, "Transfer-Encoding", "chunked")) {
            m_framing = Framing::Chunked;
        } else if (const auto length = headerValue(m_outcome.headers, "Content-Length")) {
            m_framing = Framing::Length;
            m_remaining = length->toLongLong(&ok);
            if (!ok || m_remaining < 0) {
                m_broken = true;
                finish(BulkOutcome::Failure::Connection, QStringLiteral("The service's answer has an invalid length"));
                return false;
            }
        } else if (status == 204 || status == 304) {
            m_framing = Framing::Length;
            m_remaining = 0;
        } else {
            m_framing = Framing::UntilClose;
            m_keepAlive = false;
        }
        m_headDone = true;
        // Only a success answer's body is streamed; a refusal is gathered for its message.
        m_toStream = m_request.stream && status >= 200 && status <= 299;
        // Drained matters only for a streamed body. m_streamGone stays connected, so a destroyed
        // stream still cancels the exchange.
        if (!m_toStream) {
            disconnect(m_streamDrained);
        }
        return true;
    }
}

// Empty blocks are dropped. A streamed block is dropped if the stream pointer is empty; any other
// block is appended to the outcome body.
void BulkConnection::deliver(QByteArray block)
{
    if (block.isEmpty()) {
        return;
    }
    if (m_toStream) {
        if (m_request.stream) {
            m_request.stream->addBlock(std::move(block));
        }
    } else {
        m_outcome.body += block;
    }
}

// Takes up to count bytes from the front of m_in and returns fewer when it holds less.
QByteArray BulkConnection::takeIn(qint64 count)
{
    const qint64 n = std::min<qint64>(count, m_in.size());
    QByteArray taken = m_in.left(n);
    m_in.remove(0, n);
    return taken;
}

void BulkConnection::flushPending()
{
    if (!m_pending.isEmpty()) {
        deliver(std::exchange(m_pending, {}));
    }
}

// Each round reads the smallest of four amounts: the bytes still wanted, the stream's room minus
// what is gathered, what m_in and the socket hold, and the space left in the current block. For
// example, with 10 wanted, room 100 and 4 available, 4 bytes are read.
void BulkConnection::readBody()
{
    if (m_bodyDone || !m_done) {
        return;
    }
    if (m_framing == Framing::Chunked) {
        if (!readChunked()) {
            return;
        }
    } else {
        for (;;) {
            if (m_framing == Framing::Length && m_remaining == 0) {
                m_bodyDone = true;
                break;
            }
            const bool toStream = m_toStream;
            if (toStream && !m_request.stream) {
                return;
            }
            // What is gathered for the stream counts against its room.
            const qint64 room = toStream ? m_request.stream->room() - m_pending.size() : kNoLimit;
            const qint64 want = m_framing == Framing::Length ? m_remaining : kNoLimit;
            const qint64 available = m_in.size() + m_socket->bytesAvailable();
            // With no room, what is gathered goes to the stream and reading stops. The drained
            // signal calls readBody again, and meanwhile the bounded socket buffer holds TCP back.
            if (room <= 0) {
                flushPending();
                return;
            }
            if (available == 0) {
                return;
            }
            // Always read what TLS holds: it takes more from the network only once it is read.
            const qint64 count = std::min(
                {want, room, available, toStream ? BulkHttpClient::kMaxStreamBlock - m_pending.size() : kNoLimit});
            // Buffered bytes are used first, then the socket.
            if (!toStream) {
                QByteArray block = takeIn(count);
                if (block.size() < count) {
                    block += m_socket->read(count - block.size());
                }
                if (block.isEmpty()) {
                    return;
                }
                if (m_framing == Framing::Length) {
                    m_remaining -= block.size();
                }
                deliver(std::move(block));
                continue;
            }
            // Large blocks for the stream, read straight into the block being gathered: fewer
            // copies and fewer hops for every byte on its way to the disk. A smaller one when it
            // is the rest of the body or the stream has no more room.
            if (m_pending.isEmpty()) {
                // Reserving a full block once lets later reads fill it without reallocating.
                m_pending.reserve(BulkHttpClient::kMaxStreamBlock);
            }
            qint64 got = 0;
            if (!m_in.isEmpty()) {
                const qint64 fromBuffer = std::min<qint64>(count, m_in.size());
                m_pending.append(m_in.constData(), fromBuffer);
                m_in.remove(0, fromBuffer);
                got = fromBuffer;
            }
            if (got < count) {
                const qsizetype before = m_pending.size();
                m_pending.resize(before + (count - got));
                // Reads straight into the tail of m_pending, then shrinks it to what arrived; a
                // read of -1 counts as nothing.
                const qint64 read = m_socket->read(m_pending.data() + before, count - got);
                m_pending.resize(before + std::max<qint64>(read, 0));
                got += std::max<qint64>(read, 0);
            }
            if (got == 0) {
                return;
            }
            if (m_framing == Framing::Length) {
                m_remaining -= got;
            }
            // A block goes out once it reaches kMinStreamBlock, the body has ended, or the
            // stream's room is used up; otherwise gathering goes on across reads.
            if (m_pending.size() >= BulkHttpClient::kMinStreamBlock
                || (m_framing == Framing::Length && m_remaining == 0) || room - got <= 0) {
                flushPending();
            }
        }
    }
    // An UntilClose body never sets m_bodyDone here; it ends in onDisconnected.
    if (m_bodyDone) {
        finish(BulkOutcome::Failure::None);
    }
}

// Returns true only once the zero-size chunk and its trailer lines have been read. False means
// waiting for bytes or for room, or that finish has already reported a failure.
bool BulkConnection::readChunked()
{
    // Bounded like the socket's own buffer, so a stream without room holds the network back.
    // TLS takes more from the network only once what it holds is read, so it is read whenever
    // the buffer runs short.
    auto more = [this] {
        if (m_in.size() >= BulkHttpClient::kSocketReadBuffer || m_socket->bytesAvailable() == 0) {
            return false;
        }
        m_in += m_socket->read(BulkHttpClient::kSocketReadBuffer - m_in.size());
        return true;
    };
    // Bytes waiting in TLS are pulled first, before any parsing.
    more();
    for (;;) {
        switch (m_chunkState) {
        case ChunkState::Size: {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                if (more()) {
                    continue;
                }
                return false;
            }
            QByteArray line = m_in.left(end);
            m_in.remove(0, end + 2);
            // Extensions after ';' are ignored and the size is hex. For example, "1a;x=y" gives
            // 26.
            const qsizetype extension = line.indexOf(';');
            if (extension >= 0) {
                line.truncate(extension);
            }
            bool ok = false;
            m_remaining = line.trimmed().toLongLong(&ok, 16);
            if (!ok || m_remaining < 0) {
                m_broken = true;
                finish(BulkOutcome::Failure::Connection, QStringLiteral("The service's answer has an invalid chunk"));
                return false;
            }
            m_chunkState = m_remaining == 0 ? ChunkState::Trailer : ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            if (m_in.isEmpty() && !more()) {
                return false;
            }
            // Limited by the chunk's remainder and by the buffered bytes, and for a stream also by
            // its room. Zero room waits for drained.
            qint64 count = std::min<qint64>(m_remaining, m_in.size());
            if (m_toStream) {
                count = m_request.stream ? std::min(count, m_request.stream->room()) : 0;
                if (count <= 0) {
                    return false;
                }
            }
            deliver(m_in.left(count));
            m_in.remove(0, count);
            m_remaining -= count;
            if (m_remaining == 0) {
                m_chunkState = ChunkState::DataEnd;
            }
            break;
        }
        // The two bytes after a chunk are skipped without being checked.
        case ChunkState::DataEnd:
            if (m_in.size() < 2) {
                if (more()) {
                    break;
                }
                return false;
            }
            m_in.remove(0, 2);
            m_chunkState = ChunkState::Size;
            break;
        // Trailer lines are dropped; an empty line ends the message.
        case ChunkState::Trailer: {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                if (more()) {
                    break;
                }
                return false;
            }
            m_in.remove(0, end + 2);
            if (end == 0) {
                m_bodyDone = true;
                return true;
            }
            break;
        }
        }
    }
}

// Bytes still buffered are read first, and readBody may itself finish the exchange. An UntilClose
// body with nothing left over ends normally. A short Length body, an unfinished chunked body or a
// missing head fails with the socket's error text.
void BulkConnection::onDisconnected()
{
    m_broken = true;
    if (!m_done) {
        return;
    }
    if (m_headDone && !m_bodyDone) {
        // Whatever is still buffered belongs to the body.
        readBody();
        if (!m_done) {
            return;
        }
        flushPending();
        if (m_framing == Framing::UntilClose && m_in.isEmpty() && m_socket->bytesAvailable() == 0) {
            m_bodyDone = true;
            finish(BulkOutcome::Failure::None);
            return;
        }
    }
    finish(BulkOutcome::Failure::Connection, m_socket->errorString());
}

void BulkConnection::onSocketError()
{
    m_broken = true;
    if (!m_done) {
        return;
    }
    // Not a failure by itself: if the socket is already unconnected the disconnect is handled now,
    // otherwise the disconnected signal does it.
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        // The disconnect that follows decides: a body that runs until the close has ended.
        if (m_socket->state() == QAbstractSocket::UnconnectedState) {
            onDisconnected();
        }
        return;
    }
    finish(BulkOutcome::Failure::Connection, m_socket->errorString());
}

// Maps the phase that ran out to the matching failure; Idle never has a timer running.
void BulkConnection::onTimeout()
{
    if (!m_done) {
        return;
    }
    m_timedOutIn = m_phase;
    switch (m_phase) {
    case Phase::Connecting: finish(BulkOutcome::Failure::ConnectTimeout); break;
    case Phase::Sending: finish(BulkOutcome::Failure::SendTimeout); break;
    case Phase::Receiving: finish(BulkOutcome::Failure::ReceiveTimeout); break;
    case Phase::Idle: break;
    }
}

// The single exit of an exchange; later signals and queued calls find m_done empty and do nothing.
// Clearing m_request releases the body and the stream pointer before the callback runs.
void BulkConnection::finish(BulkOutcome::Failure failure, QString description)
{
    if (!m_done) {
        return;
    }
    // Taken first: aborting the socket below signals its disconnection at once.
    Done done = std::exchange(m_done, {});
    m_timer->stop();
    disconnect(m_streamDrained);
    disconnect(m_streamGone);
    m_phase = Phase::Idle;
    m_outcome.failure = failure;
    m_outcome.description = std::move(description);
    const bool ok = failure == BulkOutcome::Failure::None;
    // A reused connection that the service had already closed: nothing of the answer arrived.
    const bool stale = !ok && failure == BulkOutcome::Failure::Connection && !m_sawAnswerBytes && !m_headDone;
    // Reuse needs success, keep-alive, no earlier fault, a request fully sent, and no bytes left
    // beyond the answer.
    const bool reusable = ok && m_keepAlive && !m_broken && m_requestSent && m_in.isEmpty();
    if (!reusable) {
        m_broken = true;
        m_socket->abort();
    }
    m_request = BulkRequest{};
    done(std::move(m_outcome), reusable, stale);
}

// ---------------------------------------------------------------------------------------------

BulkHttpClient::BulkHttpClient(const QSslConfiguration &ssl, QObject *parent) : QObject(parent), m_ssl(ssl)
{
    // This client speaks HTTP/1.1 only.
    m_ssl.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
}

BulkHttpClient::~BulkHttpClient() = default;

// Takes from the back, the most recently pooled connection first. Every idle connection passed
// over before a match is deleted, including live ones for other hosts; entries already destroyed
// are skipped.
BulkConnection *BulkHttpClient::acquire(const QUrl &url, bool &reused)
{
    while (!m_idle.empty()) {
        QPointer<BulkConnection> candidate = m_idle.back();
        m_idle.pop_back();
        if (candidate && candidate->matches(url) && candidate->usable()) {
            reused = true;
            return candidate;
        }
        if (candidate) {
            candidate->deleteLater();
        }
    }
    reused = false;
    return new BulkConnection(m_ssl, url, this);
}

// The pool holds at most four connections; the oldest, at the front, is deleted to make room.
void BulkHttpClient::release(BulkConnection *connection, bool reusable)
{
    if (!reusable) {
        connection->deleteLater();
        return;
    }
    constexpr std::size_t kMaxIdle = 4;
    if (m_idle.size() >= kMaxIdle) {
        if (m_idle.front()) {
            m_idle.front()->deleteLater();
        }
        m_idle.erase(m_idle.begin());
    }
    m_idle.emplace_back(connection);
}

namespace {

// Shared by the callback and the coroutine, so it stays alive for whichever of the two outlives
// the other.
struct OutcomeState {
    std::optional<BulkOutcome> outcome;
    bool reusable = false;
    bool stale = false;
    std::coroutine_handle<> waiter;
};

struct OutcomeAwaiter {
    std::shared_ptr<OutcomeState> state;
    // If the outcome is already set when awaited, the coroutine does not suspend. The queued
    // resume then finds no waiter and does nothing.
    bool await_ready() const noexcept { return state->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { state->waiter = waiter; }
    void await_resume() const noexcept {}
};

} // namespace

// Each attempt passes a copy of the request to start, so the retry can send it again. Only one
// retry is made, and only for a stale reused connection.
QCoro::Task<BulkOutcome> BulkHttpClient::send(BulkRequest request)
{
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        BulkConnection *connection = acquire(request.url, reused);
        auto state = std::make_shared<OutcomeState>();
        // The resume is queued on the client, so it is only queued while the client still exists.
        QPointer<BulkHttpClient> self = this;
        connection->start(request, [state, self](BulkOutcome outcome, bool reusable, bool stale) {
            state->outcome = std::move(outcome);
            state->reusable = reusable;
            state->stale = stale;
            // The exchange goes on from the event loop, never from inside a socket's signal.
            if (self) {
                QMetaObject::invokeMethod(
                    self,
                    [state] {
                        // Exchanging the handle out means the coroutine is resumed at most once.
                        if (auto waiter = std::exchange(state->waiter, {})) {
                            waiter.resume();
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
        OutcomeAwaiter arrival{state};
        co_await arrival;
        // Released before the retry check, so a stale connection is deleted rather than reused.
        release(connection, state->reusable);
        // A kept-alive connection that the service closed while it was idle is tried again once
        // on a new one: nothing of the request was answered.
        if (state->stale && reused && attempt == 0) {
            continue;
        }
        co_return std::move(*state->outcome);
    }
}

} // namespace palvex
