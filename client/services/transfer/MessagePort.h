#pragma once

// A one-way channel between threads that carries copied messages, in the spirit of the ports
// through which the transfer workers talk to the UI side: nothing is shared but the queue.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace palvex {

class MessagePort;
using PortHandle = std::shared_ptr<MessagePort>;

// The null message (the download's end marker) is std::monostate.
struct ExtractResultMessage {
  std::optional<QString> scrtPath;
  std::optional<QString> hybPath;
  std::optional<QString> error;
};
using PortMessage = std::variant<std::monostate, PortHandle, QByteArray, qint64, QString, ExtractResultMessage>;

class MessagePort {
 public:
  MessagePort() = default;
  MessagePort(const MessagePort&) = delete;
  MessagePort& operator=(const MessagePort&) = delete;

  static PortHandle open() { return std::make_shared<MessagePort>(); }

  // Thread-safe. A message sent to a closed port is dropped; the sender is not told.
  void send(PortMessage message);
  // Ends the stream: readers see its end after the queued messages, or at once when
  // discardQueued is set.
  void close(bool discardQueued = false);
  bool isClosed() const;

  enum class Wait { Message, TimedOut, Ended };
  // Blocking read for worker threads.
  Wait receive(PortMessage& out, std::chrono::milliseconds timeout);
  Wait receive(PortMessage& out);

  // Read for a coroutine on a thread with an event loop, which it resumes on when a message
  // arrives. Gives nothing once the stream has ended.
  class NextAwaiter {
   public:
    explicit NextAwaiter(MessagePort& port) : port_(port) {}
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> handle);
    std::optional<PortMessage> await_resume();

   private:
    MessagePort& port_;
  };
  NextAwaiter next() { return NextAwaiter(*this); }

 private:
  bool readyLocked() const { return !queue_.empty() || closed_; }
  std::optional<PortMessage> takeLocked();
  void wakeLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<PortMessage> queue_;
  bool closed_ = false;
  std::coroutine_handle<> waiter_;
  QPointer<QObject> waiterContext_;
};

}  // namespace palvex
