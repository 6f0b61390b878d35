#pragma once

// How the shell benchmarks' probes wait: in the event loop, which sleeps between events as the
// program's own does, so what they measure meanwhile is the program's cost and not theirs.

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

namespace palvex::bench {

inline void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline bool waitFor(const std::function<bool()>& condition, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    spin(10);
  }
  return true;
}

namespace detail {
template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::optional<T>* out, bool* done) {
  try {
    out->emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  *done = true;
}
}  // namespace detail

// The task's result once it has ended; nothing when it failed (its text goes to standard error)
// or did not end within `ms`.
template <typename T>
std::optional<T> await(QCoro::Task<T> task, int ms = 60000) {
  std::optional<T> out;
  bool done = false;
  auto running = detail::collect(std::move(task), &out, &done);
  if (!waitFor([&] { return done; }, ms)) return std::nullopt;
  return out;
}

}  // namespace palvex::bench
