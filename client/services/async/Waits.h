#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace palvex {

// Coroutines suspended on events of one owner, which can end them all at once. An event resumes
// its waiter from the event loop, never from inside the signal that brought it, so the signal's
// sender is not destroyed under itself. cancelAll() resumes every waiter directly, before it
// returns, and every wait begun after it ends at once: nothing is left suspended on an owner
// that has gone, whether or not the event loop ever runs again.
class Waits {
 public:
  // One event to wait for.
  struct Ticket {
    std::coroutine_handle<> waiter;
    bool reached = false;
    bool cancelled = false;
  };
  using TicketPtr = std::shared_ptr<Ticket>;

  Waits() = default;
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;
  ~Waits() { cancelAll(); }

  TicketPtr ticket() const { return std::make_shared<Ticket>(); }

  // What a coroutine awaits; resumes with true when the event came, false when cancelled.
  struct Awaiter {
    Waits* waits;
    TicketPtr ticket;
    bool await_ready() const noexcept {
      if (waits->cancelled_) ticket->cancelled = true;
      return ticket->reached || ticket->cancelled;
    }
    void await_suspend(std::coroutine_handle<> handle) {
      ticket->waiter = handle;
      waits->suspended_.push_back(ticket);
    }
    bool await_resume() const noexcept {
      waits->forget(ticket);
      return !ticket->cancelled;
    }
  };
  [[nodiscard]] Awaiter wait(TicketPtr ticket) { return Awaiter{this, std::move(ticket)}; }

  // The event came: its waiter, if suspended, goes on from the event loop. The resumption is
  // dropped with `context`, which must live as long as the wait does (the waiter's own object).
  static void reach(const TicketPtr& ticket, QObject* context) {
    if (ticket->reached || ticket->cancelled) return;
    ticket->reached = true;
    if (!ticket->waiter) return;
    QMetaObject::invokeMethod(
        context,
        [ticket] {
          if (std::coroutine_handle<> handle = std::exchange(ticket->waiter, {})) handle.resume();
        },
        Qt::QueuedConnection);
  }

  // Every suspended waiter whose event has not come, from the event loop.
  void reachAll(QObject* context) {
    for (const TicketPtr& ticket : std::vector<TicketPtr>(suspended_)) reach(ticket, context);
  }

  void cancelAll() {
    cancelled_ = true;
    // A resumed waiter may end others, or begin a wait that ends at once; take one at a time.
    while (!suspended_.empty()) {
      const TicketPtr ticket = suspended_.back();
      suspended_.pop_back();
      ticket->cancelled = true;
      if (std::coroutine_handle<> handle = std::exchange(ticket->waiter, {})) handle.resume();
    }
  }

  // Awaits `task` as one more wait: its result, or absent when cancelled first, while the task
  // runs on to its own end unobserved. Like every wait, it needs this object until it has ended.
  template <typename T>
  QCoro::Task<std::optional<T>> race(QCoro::Task<T> task);

  bool isCancelled() const { return cancelled_; }
  std::size_t suspendedCount() const { return suspended_.size(); }

 private:
  void forget(const TicketPtr& ticket) {
    std::erase(suspended_, ticket);
    ticket->waiter = {};
  }

  template <typename T>
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  template <typename T>
  static QCoro::Task<void> settleInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome, TicketPtr ticket,
                                      QObject* context);

  std::vector<TicketPtr> suspended_;
  bool cancelled_ = false;
};

// Every co_await below awaits a named task in a statement of its own, which g++ 12 needs.
template <typename T>
QCoro::Task<void> Waits::settleInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome, TicketPtr ticket,
                                    QObject* context) {
  try {
    T value = co_await task;
    outcome->value.emplace(std::move(value));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  // The context is used only while the racing waiter is still suspended, so it is still there.
  reach(ticket, context);
}

template <typename T>
QCoro::Task<std::optional<T>> Waits::race(QCoro::Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  const TicketPtr waitTicket = ticket();
  QObject context;
  QCoro::Task<void> settling = settleInto<T>(std::move(task), outcome, waitTicket, &context);
  const bool reached = co_await wait(waitTicket);
  if (!reached) co_return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->value);
}

}  // namespace palvex
