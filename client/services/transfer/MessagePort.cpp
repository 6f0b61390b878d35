#include "transfer/MessagePort.h"

#include <QAbstractEventDispatcher>

namespace palvex {

void MessagePort::send(PortMessage message) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(message));
  wakeLocked(lock);
}

void MessagePort::close(bool discardQueued) {
  std::unique_lock lock(mutex_);
  if (discardQueued) queue_.clear();
  if (closed_) return;
  closed_ = true;
  wakeLocked(lock);
}

bool MessagePort::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MessagePort::wakeLocked(std::unique_lock<std::mutex>& lock) {
  arrived_.notify_all();
  const std::coroutine_handle<> waiter = std::exchange(waiter_, {});
  QPointer<QObject> context = waiterContext_;
  lock.unlock();
  if (waiter && context) {
    QMetaObject::invokeMethod(
        context.data(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
  }
}

std::optional<PortMessage> MessagePort::takeLocked() {
  if (queue_.empty()) return std::nullopt;
  PortMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

MessagePort::Wait MessagePort::receive(PortMessage& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A look without a wait takes the lock once: a timed wait, even an expired one, lets go of it
  // and takes it again, and the UI thread polls this way between blocks.
  const bool ready = timeout <= std::chrono::milliseconds::zero()
                         ? readyLocked()
                         : arrived_.wait_for(lock, timeout, [this] { return readyLocked(); });
  if (!ready) return Wait::TimedOut;
  if (auto message = takeLocked()) {
    out = std::move(*message);
    return Wait::Message;
  }
  return Wait::Ended;
}

MessagePort::Wait MessagePort::receive(PortMessage& out) {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [this] { return readyLocked(); });
  if (auto message = takeLocked()) {
    out = std::move(*message);
    return Wait::Message;
  }
  return Wait::Ended;
}

bool MessagePort::NextAwaiter::await_ready() {
  std::lock_guard lock(port_.mutex_);
  return port_.readyLocked();
}

bool MessagePort::NextAwaiter::await_suspend(std::coroutine_handle<> handle) {
  std::lock_guard lock(port_.mutex_);
  if (port_.readyLocked()) return false;
  // One reader per port: a second waiter would silently take the first one's place.
  Q_ASSERT(!port_.waiter_);
  port_.waiter_ = handle;
  // The dispatcher lives in the waiting thread, so the resumption is queued there.
  port_.waiterContext_ = QAbstractEventDispatcher::instance();
  return true;
}

std::optional<PortMessage> MessagePort::NextAwaiter::await_resume() {
  std::lock_guard lock(port_.mutex_);
  return port_.takeLocked();
}

}  // namespace palvex
