#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <variant>

class QNetworkReply;

namespace palvex {

// A single-subscriber stream of byte blocks fed while the answer arrives. It holds at most a few
// blocks itself; beyond that it stops reading, so the network layer's bounded buffer (and TCP)
// hold the rest back instead of the package piling up in memory.
class DownloadStream : public QObject {
    Q_OBJECT
public:
    explicit DownloadStream(QObject *parent = nullptr);
    ~DownloadStream() override;

    // The next block; absent once the body has ended. An error event is thrown as the failure
    // it carries (an HttpError, unchanged). After an error nothing further arrives.
    QCoro::Task<std::optional<QByteArray>> next();

    // Feeding side, used by the API client.
    void readFrom(QNetworkReply *reply);
    void addError(std::exception_ptr error);
    void close();

    // Bytes received but not yet taken by the consumer.
    qint64 queuedBytes() const { return m_queuedBytes; }

    static constexpr qint64 kReplyBufferBytes = 1 << 20;
    static constexpr qint64 kQueuedBytesLimit = 4 << 20;

private:
    struct EventAwaiter {
        DownloadStream *stream;
        bool await_ready() const noexcept { return !stream->m_events.empty(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { stream->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    void scheduleWake();

    struct End {};
    using Event = std::variant<QByteArray, std::exception_ptr, End>;
    void pump();
    void push(Event event);

    std::deque<Event> m_events;
    qint64 m_queuedBytes = 0;
    QPointer<QNetworkReply> m_reply;
    bool m_sawTerminal = false;
    std::coroutine_handle<> m_waiter;
    bool m_wakeScheduled = false;
};

} // namespace palvex
