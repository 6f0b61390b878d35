#pragma once

// Runs a coroutine task to its end from a plain test function. QCoro::waitFor would serve, but it
// never returns when the awaited task throws (QCoro 0.8), and the tests check failures as often
// as results.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace palvex::test {

namespace detail {
template <typename T>
struct TaskOutcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T>* task, TaskOutcome<T>* outcome, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await *task;
    } else {
      T result = co_await *task;
      outcome->value.emplace(std::move(result));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  loop->quit();
}
}  // namespace detail

// Runs the event loop until the task ends and gives its value or rethrows its failure. With a
// timeout, a task still running after it is a std::runtime_error.
template <typename T>
T runSync(QCoro::Task<T>&& task, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  QEventLoop loop;
  detail::TaskOutcome<T> outcome;
  QCoro::Task<void> collector = detail::collect(&task, &outcome, &loop);
  if (!outcome.done) {
    if (timeout) {
      QTimer::singleShot(*timeout, &loop, &QEventLoop::quit);
    }
    loop.exec();
  }
  if (!outcome.done) {
    throw std::runtime_error("timed out waiting for a task");
  }
  if (outcome.error) {
    std::rethrow_exception(outcome.error);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*outcome.value);
  }
}

}  // namespace palvex::test
