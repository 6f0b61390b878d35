/*
 * Sends every error that escapes a started-and-forgotten task to one handler for the whole
 * process, or to a qCritical line when no handler is set. guarded and settled wrap a task so that
 * whatever it throws goes to reportUnhandledError. onceThisTurn merges repeated requests into one
 * zero-delay timer call, using a flag shared by the returned function and the queued call.
 */
#include "controls/Async.h"

#include <QDebug>
#include <QTimer>
#include <memory>

namespace palvex {

namespace {

// A function-local static exists on first use, whatever the order in which statics are set up.
UnhandledErrorHandler& handler() {
  static UnhandledErrorHandler h;
  return h;
}

QCoro::Task<void> guarded(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}

}  // namespace

QCoro::Task<void> settled(std::function<QCoro::Task<void>()> action) {
  try {
    co_await action();
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}

QCoro::Task<void> alreadyDone() { co_return; }

void setUnhandledErrorHandler(UnhandledErrorHandler h) { handler() = std::move(h); }

void reportUnhandledError(std::exception_ptr error) {
  if (handler()) {
    handler()(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qCritical().noquote() << "Unhandled error:" << e.what();
  } catch (...) {
    qCritical().noquote() << "Unhandled error of unknown type";
  }
}

void launchDetached(QCoro::Task<void> task) { guarded(std::move(task)); }

std::function<void()> onceThisTurn(QObject* context, std::function<void()> action) {
  // Shared by every call of the returned function and by the queued lambda, so only one timer is
  // pending at a time.
  auto queued = std::make_shared<bool>(false);
  return [context, queued, action = std::move(action)] {
    if (*queued) return;
    *queued = true;
    // With `context` as the timer's context, Qt drops the call if `context` is destroyed first.
    QTimer::singleShot(0, context, [queued, action] {
      *queued = false;
      action();
    });
  };
}

}  // namespace palvex
