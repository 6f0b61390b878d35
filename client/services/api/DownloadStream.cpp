#include "api/DownloadStream.h"

#include <QTimer>

namespace palvex {

DownloadStream::DownloadStream(QObject *parent) : QObject(parent) {}

DownloadStream::~DownloadStream() = default;

void DownloadStream::push(Event event)
{
    if (m_sawTerminal) {
        return;
    }
    if (!std::holds_alternative<QByteArray>(event)) {
        m_sawTerminal = true;
    } else {
        m_queuedBytes += std::get<QByteArray>(event).size();
    }
    m_events.push_back(std::move(event));
    scheduleWake();
}

void DownloadStream::scheduleWake()
{
    if (m_wakeScheduled || !m_waiter) {
        return;
    }
    m_wakeScheduled = true;
    // The consumer resumes from the event loop, never from inside the network layer's signals.
    QTimer::singleShot(0, this, [this] {
        m_wakeScheduled = false;
        if (auto waiter = std::exchange(m_waiter, {})) {
            waiter.resume();
        }
    });
}

void DownloadStream::addBlock(QByteArray block)
{
    if (!block.isEmpty()) {
        push(std::move(block));
    }
}

void DownloadStream::addError(std::exception_ptr error)
{
    push(std::move(error));
}

void DownloadStream::close()
{
    push(End{});
}

QCoro::Task<std::optional<QByteArray>> DownloadStream::next()
{
    while (m_events.empty()) {
        co_await EventAwaiter{this};
    }
    Event event = std::move(m_events.front());
    if (std::holds_alternative<QByteArray>(event)) {
        m_events.pop_front();
        QByteArray block = std::move(std::get<QByteArray>(event));
        m_queuedBytes -= block.size();
        Q_EMIT drained();
        co_return block;
    }
    // Terminal events stay queued: every later read sees the same end or error.
    if (auto *error = std::get_if<std::exception_ptr>(&event)) {
        std::exception_ptr copy = *error;
        m_events.front() = std::move(event);
        std::rethrow_exception(copy);
    }
    m_events.front() = std::move(event);
    co_return std::nullopt;
}

} // namespace palvex
