#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace palvex {

// Where an error that escapes a started-and-forgotten task ends up: by default a line on
// standard error, like any other unhandled error of the program.
using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandledError(std::exception_ptr error);

// Starts a task without waiting for it; its failure goes to reportUnhandledError.
void launchDetached(QCoro::Task<void> task);

// Runs `action` to its end, success or failure alike; a failure goes to reportUnhandledError.
// The action is kept until then, since a coroutine lambda reads its captures from the lambda
// itself. For a button or an area that shows itself working until its action has ended.
QCoro::Task<void> settled(std::function<QCoro::Task<void>()> action);

// A task that has already ended, for a step that finds nothing to do.
QCoro::Task<void> alreadyDone();

namespace detail {

template <typename F, typename... Args>
decltype(auto) invokeContinuation(F& f, Args&&... args) {
  if constexpr (std::is_invocable_v<F&, Args...>) {
    return f(std::forward<Args>(args)...);
  } else {
    return f();
  }
}

// Calls the continuation and, when it hands back a further step, waits for that step too.
template <typename F, typename... Args>
QCoro::Task<void> runContinuation(F& f, Args&&... args) {
  using Result = decltype(invokeContinuation(f, std::forward<Args>(args)...));
  if constexpr (std::is_same_v<Result, QCoro::Task<void>>) {
    QCoro::Task<void> next = invokeContinuation(f, std::forward<Args>(args)...);
    co_await next;
  } else {
    invokeContinuation(f, std::forward<Args>(args)...);
  }
}

}  // namespace detail

// The part of an operation that touches a widget, run only while that widget lives.
//
// `work` holds nothing of the widget: what it needs it holds itself (stores through a QPointer,
// values copied). Once it has ended, its value goes to `onValue` and its failure to `onError`,
// each called only if `context` still exists then; a context gone by then drops both, so a page
// that closed while its request was on the wire is never touched by the answer. The callbacks
// are plain functions, not coroutines: a callback that starts a further step returns that step's
// task (made by continueIn again, for what touches the widget after it), and the returned task
// ends after it. Whether a living page is still on its navigator is the callbacks' own question.
//
// The returned task never fails: a failure of a callback goes to reportUnhandledError. Built on
// neither QCoro::connect nor Task::then, which lose a failed task's error without a word.
template <typename T, typename OnValue, typename OnError>
QCoro::Task<void> continueIn(QObject* context, QCoro::Task<T> work, OnValue onValue, OnError onError) {
  const QPointer<QObject> alive(context);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    // Every co_await on a named task, in a statement of its own: GCC 12 mishandles the rest.
    if constexpr (std::is_void_v<T>) {
      co_await work;
      value.emplace(true);
    } else {
      T result = co_await work;
      value.emplace(std::move(result));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive) co_return;
  try {
    QCoro::Task<void> next = [&] {
      if (failure) return detail::runContinuation(onError, failure);
      if constexpr (std::is_void_v<T>) {
        return detail::runContinuation(onValue);
      } else {
        return detail::runContinuation(onValue, std::move(*value));
      }
    }();
    co_await next;
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}

// The same for work whose failure the widget does not show: while `context` lives, the failure
// goes to reportUnhandledError; once it has gone, the failure is dropped with the rest.
template <typename T, typename OnValue>
QCoro::Task<void> continueIn(QObject* context, QCoro::Task<T> work, OnValue onValue) {
  return continueIn(context, std::move(work), std::move(onValue),
                    [](std::exception_ptr error) { reportUnhandledError(error); });
}

// Asks for a call of `action` once control is back in the event loop, however often it is asked
// again until then: several stores that change in one turn of the event loop cost one rebuild.
// The call is dropped when `context` has gone by then.
std::function<void()> onceThisTurn(QObject* context, std::function<void()> action);

}  // namespace palvex
