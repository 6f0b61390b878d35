#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <variant>

namespace palvex {

// A single-subscriber stream of byte blocks fed while the answer arrives. It holds at most
// kQueuedBytesLimit bytes itself; its feeder stops reading when there is no room left, so the
// transport's bounded buffer (and TCP) hold the rest back instead of the package piling up in memory.
class DownloadStream : public QObject {
  Q_OBJECT
 public:
  explicit DownloadStream(QObject* parent = nullptr);
  ~DownloadStream() override;

  // The next block; absent once the body has ended. An error event is thrown as the failure
  // it carries (an HttpError, unchanged). After an error nothing further arrives.
  QCoro::Task<std::optional<QByteArray>> next();

  // Feeding side, used by the API client.
  void addBlock(QByteArray block);
  void addError(std::exception_ptr error);
  void close();
  // How many more bytes the feeder may add now.
  qint64 room() const { return queuedBytes_ < kQueuedBytesLimit ? kQueuedBytesLimit - queuedBytes_ : 0; }

  // Bytes received but not yet taken by the consumer.
  qint64 queuedBytes() const { return queuedBytes_; }

  static constexpr qint64 kQueuedBytesLimit = 4 << 20;

 Q_SIGNALS:
  // The consumer took a block: there is room again.
  void drained();

 private:
  struct EventAwaiter {
    DownloadStream* stream;
    bool await_ready() const noexcept { return !stream->events_.empty(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { stream->waiter_ = waiter; }
    void await_resume() const noexcept {}
  };
  void scheduleWake();

  struct End {};
  using Event = std::variant<QByteArray, std::exception_ptr, End>;
  void push(Event event);

  std::deque<Event> events_;
  qint64 queuedBytes_ = 0;
  bool sawTerminal_ = false;
  std::coroutine_handle<> waiter_;
  bool wakeScheduled_ = false;
};

}  // namespace palvex
