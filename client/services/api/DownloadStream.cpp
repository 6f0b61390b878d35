/*
 * Queues byte blocks and one terminal event, either end or error, from the feeder for a single
 * awaiting coroutine. push counts the bytes and wakes the suspended reader on a later event-loop
 * turn. next takes blocks from the front, emits drained so the feeder can refill, and leaves a
 * terminal event queued.
 */
#include "api/DownloadStream.h"

#include <QTimer>

namespace palvex {

DownloadStream::DownloadStream(QObject* parent) : QObject(parent) {}

DownloadStream::~DownloadStream() = default;

void DownloadStream::push(Event event) {
  // Anything fed after an end or error is dropped, so the terminal event stays last.
  if (sawTerminal_) {
    return;
  }
  if (!std::holds_alternative<QByteArray>(event)) {
    sawTerminal_ = true;
  } else {
    queuedBytes_ += std::get<QByteArray>(event).size();
  }
  events_.push_back(std::move(event));
  scheduleWake();
}

void DownloadStream::scheduleWake() {
  // With no suspended reader there is nothing to wake; next finds the queued event on its own.
  if (wakeScheduled_ || !waiter_) {
    return;
  }
  wakeScheduled_ = true;
  // The consumer resumes from the event loop, never from inside the network layer's signals.
  QTimer::singleShot(0, this, [this] {
    wakeScheduled_ = false;
    // Cleared before resuming, so a reader that suspends again registers itself afresh.
    if (auto waiter = std::exchange(waiter_, {})) {
      waiter.resume();
    }
  });
}

void DownloadStream::addBlock(QByteArray block) {
  if (!block.isEmpty()) {
    push(std::move(block));
  }
}

void DownloadStream::addError(std::exception_ptr error) { push(std::move(error)); }

void DownloadStream::close() { push(End{}); }

QCoro::Task<std::optional<QByteArray>> DownloadStream::next() {
  while (events_.empty()) {
    co_await EventAwaiter{this};
  }
  Event event = std::move(events_.front());
  if (std::holds_alternative<QByteArray>(event)) {
    events_.pop_front();
    QByteArray block = std::move(std::get<QByteArray>(event));
    queuedBytes_ -= block.size();
    Q_EMIT drained();
    co_return block;
  }
  // Terminal events stay queued: every later read sees the same end or error.
  if (auto* error = std::get_if<std::exception_ptr>(&event)) {
    std::exception_ptr copy = *error;
    events_.front() = std::move(event);
    std::rethrow_exception(copy);
  }
  events_.front() = std::move(event);
  co_return std::nullopt;
}

}  // namespace palvex
