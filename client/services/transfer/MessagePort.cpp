#include "transfer/MessagePort.h"

#include <QAbstractEventDispatcher>

namespace palvex {

void MessagePort::send(PortMessage message) {
    std::unique_lock lock(m_mutex);
    if (m_closed) return;
    m_queue.push_back(std::move(message));
    wakeLocked(lock);
}

void MessagePort::close(bool discardQueued) {
    std::unique_lock lock(m_mutex);
    if (discardQueued) m_queue.clear();
    if (m_closed) return;
    m_closed = true;
    wakeLocked(lock);
}

bool MessagePort::isClosed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void MessagePort::wakeLocked(std::unique_lock<std::mutex>& lock) {
    m_arrived.notify_all();
    const std::coroutine_handle<> waiter = std::exchange(m_waiter, {});
    QPointer<QObject> context = m_waiterContext;
    lock.unlock();
    if (waiter && context) {
        QMetaObject::invokeMethod(context.data(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}

std::optional<PortMessage> MessagePort::takeLocked() {
    if (m_queue.empty()) return std::nullopt;
    PortMessage message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

MessagePort::Wait MessagePort::receive(PortMessage& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_arrived.wait_for(lock, timeout, [this] { return readyLocked(); })) return Wait::TimedOut;
    if (auto message = takeLocked()) {
        out = std::move(*message);
        return Wait::Message;
    }
    return Wait::Ended;
}

MessagePort::Wait MessagePort::receive(PortMessage& out) {
    std::unique_lock lock(m_mutex);
    m_arrived.wait(lock, [this] { return readyLocked(); });
    if (auto message = takeLocked()) {
        out = std::move(*message);
        return Wait::Message;
    }
    return Wait::Ended;
}

bool MessagePort::NextAwaiter::await_ready() {
    std::lock_guard lock(m_port.m_mutex);
    return m_port.readyLocked();
}

bool MessagePort::NextAwaiter::await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(m_port.m_mutex);
    if (m_port.readyLocked()) return false;
    // One reader per port: a second waiter would silently take the first one's place.
    Q_ASSERT(!m_port.m_waiter);
    m_port.m_waiter = handle;
    // The dispatcher lives in the waiting thread, so the resumption is queued there.
    m_port.m_waiterContext = QAbstractEventDispatcher::instance();
    return true;
}

std::optional<PortMessage> MessagePort::NextAwaiter::await_resume() {
    std::lock_guard lock(m_port.m_mutex);
    return m_port.takeLocked();
}

}  // namespace palvex
