#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace palvex {

// The one thread that runs library calls. The library keeps a single process-wide last-error
// slot, so calls must never interleave, and a failure's text is read inside the same job.
QThreadPool& cryptoStrand();

namespace detail {
// Held while a job runs on the strand: the pool's one-thread limit is all that keeps library
// calls from interleaving, so a second job at the same time is a broken invariant.
class StrandTurn {
 public:
  StrandTurn() {
    [[maybe_unused]] const int before = running().fetch_add(1);
    Q_ASSERT_X(before == 0, "cryptoStrand", "two library calls at once");
  }
  ~StrandTurn() { running().fetch_sub(1); }
  StrandTurn(const StrandTurn&) = delete;
  StrandTurn& operator=(const StrandTurn&) = delete;

 private:
  static std::atomic<int>& running() {
    static std::atomic<int> count{0};
    return count;
  }
};

template <typename T>
struct StrandOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct StrandOutcome<void> {
  std::exception_ptr error;
};

template <typename Fn, typename R = std::invoke_result_t<Fn>>
StrandOutcome<R> runCaught(Fn& fn) {
  const StrandTurn turn;
  StrandOutcome<R> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      outcome.value.emplace(fn());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}
}  // namespace detail

// Queues fn on the strand and gives back its future; exceptions travel inside the outcome so they
// reach the caller unchanged (QFuture would wrap them).
template <typename Fn, typename R = std::invoke_result_t<Fn>>
QFuture<detail::StrandOutcome<R>> submitToCryptoStrand(Fn fn) {
  return QtConcurrent::run(&cryptoStrand(), [fn = std::move(fn)]() mutable { return detail::runCaught(fn); });
}

// Runs fn on the strand, behind every job queued before it, and blocks until it is done; its
// exception is rethrown here. A QFuture's wait would not do: it runs a job that has not started
// on the waiting thread, beside the one the strand is running.
template <typename Fn, typename R = std::invoke_result_t<Fn>>
R runOnCryptoStrandAndWait(Fn fn) {
  auto done = std::make_shared<std::promise<detail::StrandOutcome<R>>>();
  std::future<detail::StrandOutcome<R>> outcome = done->get_future();
  cryptoStrand().start([fn = std::move(fn), done]() mutable { done->set_value(detail::runCaught(fn)); });
  detail::StrandOutcome<R> result = outcome.get();
  if (result.error) {
    std::rethrow_exception(result.error);
  }
  if constexpr (!std::is_void_v<R>) {
    return std::move(*result.value);
  }
}

template <typename Fn, typename R = std::invoke_result_t<Fn>>
QCoro::Task<R> onCryptoStrand(Fn fn) {
  auto outcome = co_await submitToCryptoStrand(std::move(fn));
  if (outcome.error) {
    std::rethrow_exception(outcome.error);
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome.value);
  }
}

}  // namespace palvex
