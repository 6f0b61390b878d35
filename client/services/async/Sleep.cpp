#include "async/Sleep.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <memory>

namespace palvex {

QCoro::Task<void> sleepFor(std::chrono::milliseconds delay) {
  // A future that the timer finishes: awaiting a future needs nothing compiled of QCoro, and
  // unlike QTimer::timeout it carries no private signal argument.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> done = promise->future();
  QTimer::singleShot(delay, [promise] { promise->finish(); });
  co_await done;
}

}  // namespace palvex
